/*
 * Keeps one process-wide update manifest and a change hook together in a single guarded state.
 * store_update_manifest compares the new value with the stored one using manifest_values_equal. On
 * a difference it calls the hook with the new value, inside the same locked section, and then
 * replaces the stored value. stored_update_manifest returns a copy of the value, or null.
 */
#include "session/update_manifest.hpp"

#include "core/guarded.hpp"

namespace calvisk {

namespace {

struct UpdateManifestState {
  nlohmann::json manifest = nullptr;
  std::function<void(const nlohmann::json&)> on_change;
};

Guarded<UpdateManifestState>& update_state() {
  static Guarded<UpdateManifestState> state;
  return state;
}

// Numbers fall into these three classes before their values are compared.
enum class NumberKind { NonNegative, Negative, Float };

NumberKind kind_of(const nlohmann::json& n) {
  if (n.is_number_float()) return NumberKind::Float;
  if (n.is_number_unsigned()) return NumberKind::NonNegative;
  // A signed integer at zero or above counts as NonNegative, so 5 parsed as signed and as unsigned
  // compare equal.
  return n.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::NonNegative;
}

}  // namespace

bool manifest_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
  // A float never equals an integer: 1 and 1.0 land in different kinds and return false.
  if (a.is_number() && b.is_number()) {
    NumberKind ka = kind_of(a);
    if (ka != kind_of(b)) return false;
    switch (ka) {
      case NumberKind::Float: return a.get<double>() == b.get<double>();
      case NumberKind::Negative: return a.get<std::int64_t>() == b.get<std::int64_t>();
      case NumberKind::NonNegative: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
  }
  // Reached for non-numbers, and for a number paired with a non-number, which always differ by
  // type.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!manifest_values_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Equal sizes plus every key of a found in b means the key sets match, whatever the order.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !manifest_values_equal(*it, *other)) return false;
    }
    return true;
  }
  // Strings, booleans and nulls fall through to plain JSON equality.
  return a == b;
}

void store_update_manifest(nlohmann::json manifest) {
  (void)update_state().with([&](UpdateManifestState& state) {
    // An equal value neither calls the hook nor replaces what is stored.
    if (manifest_values_equal(state.manifest, manifest)) return;
    if (state.on_change) state.on_change(manifest);
    state.manifest = std::move(manifest);
  });
}

nlohmann::json stored_update_manifest() {
  auto value = update_state().with([](UpdateManifestState& state) { return state.manifest; });
  // An empty result from the guarded access gives null as well.
  return value ? std::move(*value) : nlohmann::json(nullptr);
}

void set_update_manifest_change_hook(std::function<void(const nlohmann::json&)> hook) {
  (void)update_state().with([&](UpdateManifestState& state) { state.on_change = std::move(hook); });
}

}  // namespace calvisk
