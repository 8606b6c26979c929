// zarvomt dump: the diagnostic snapshot document and its section writers.
#pragma once

#include "oxav_mpapi/qvxml.h"

// 0 when the document was started (sections may be missing: "Warning:
// Incomplete dump" then), 7 when it could not be.
int cmdDump(void);
// Each 0 when its data was fetched (whether or not writing succeeded), 7
// when the fetch failed and nothing was written.
int dumpVersionInfo(MpapiXmlWriter *w);
int dumpDevAll(MpapiXmlWriter *w);
int dumpPersistData(MpapiXmlWriter *w);
