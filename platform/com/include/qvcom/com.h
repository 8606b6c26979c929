// Everything a COM program of this layer includes.
#pragma once

#include "qvcom/errorinfo.h"
#include "qvcom/guid.h"
#include "qvcom/hresult.h"
#include "qvcom/oaidl.h"
#include "qvcom/objbase.h"
#include "qvcom/ocidl.h"
#include "qvcom/oleauto.h"
#include "qvcom/unknwn.h"
