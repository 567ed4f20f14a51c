#pragma once
// Both JSON value types are instantiated once, in json_instances.cpp. Every other file sees only these
// declarations (the build includes this header first in every file), so that the hundreds of files that
// build, read and print JSON do not each compile their own copy of the library's members.
#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
