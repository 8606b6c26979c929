// Precompiled once for every test program (cmake/Quorvanel.cmake, qv_test):
// GoogleTest, the standard headers most tests include, and the narrowing of
// a shared program to one source's tests (qvtest/source.h), which every test
// source must see first. Only headers that every test may see go here; the
// platform's kernel and Win32 headers do not mix, so they stay with the tests
// that include them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/source.h"
