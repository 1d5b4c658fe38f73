// The client test programs' precompiled header: the widgets layer's (qt_widgets.h) and the test
// framework's.
#pragma once
#include "cmake/pch/qt_widgets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
