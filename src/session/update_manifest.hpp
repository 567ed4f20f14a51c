#pragma once
// The update section of the client configuration, kept as it arrived. A value equal to the stored one
// (by JSON value: 1 and 1.0 differ, object key order does not matter) changes nothing.
#include <functional>

#include <nlohmann/json.hpp>

namespace calvisk {

// JSON value equality with numbers compared by representation (non-negative integer, negative
// integer, floating point) and value.
bool manifest_values_equal(const nlohmann::json& a, const nlohmann::json& b);

// Stores the section (null when the configuration has none). Never fails.
void store_update_manifest(nlohmann::json manifest);

// The stored section; null at start.
nlohmann::json stored_update_manifest();

// Called, under the update state's lock, with the new value whenever the stored one changes; the
// update downloads hook in here to stop a running download and drop a finished package.
void set_update_manifest_change_hook(std::function<void(const nlohmann::json& manifest)> hook);

}  // namespace calvisk
