#pragma once
// The JSON library: pull reader, writers, buffered trees and record declarations.
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/tree.hpp"
#include "json/writer.hpp"
