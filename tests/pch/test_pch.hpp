// What nearly every test program parses, compiled once for all of them.
#pragma once

#include "base/pch.hpp"

#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
