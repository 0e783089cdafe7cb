/*
 * Turns the profile's "vds" object into a Service tree, top down: the service parses its
 * providers, each provider its packs and each pack its volumes. The helpers share one bad flag
 * that is set on a wrongly shaped value and is never cleared, so parsing runs on with defaults and
 * the verdict comes once, at the end. The tree is built in a local and moved to the caller after
 * that verdict, so partly parsed data does not get out. The profile is read again on each load;
 * nothing is cached here.
 */
#include "winsim/storage/virtual_disk_service.h"

#include <picojson.h>

#include <cmath>
#include <optional>

#include "winsim/json/json_parse.h"
#include "winsim/paths/state_file.h"
#include "winsim/profile/profile.h"
#include "winsim/text/utf.h"

namespace winsim::vds {
namespace {

using picojson::array;
using picojson::object;
using picojson::value;

const value* Member(const object& o, const char* name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

// A whole number from 0 to 0xFFFFFFFF; none when the member is absent or of another shape.
std::optional<std::uint32_t> Number(const object& o, const char* name, bool* bad) {
  const value* v = Member(o, name);
  if (!v) return std::nullopt;
  // The range test has to precede the cast below, since converting a double that does not fit the
  // integer type is undefined. 4294967295 passes; 4294967296, -1 and 1.5 set the flag.
  if (!v->is<double>() || v->get<double>() < 0 || v->get<double>() > 4294967295.0 ||
      std::floor(v->get<double>()) != v->get<double>()) {
    *bad = true;
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(v->get<double>());
}

// A missing "faults" object or a missing entry in it means 0, success. Codes are written as
// unsigned numbers: 2147500037 becomes 0x80004005, the value of kEFail.
HResult Hr(const object* faults, const char* name, bool* bad) {
  if (!faults) return 0;
  return static_cast<HResult>(Number(*faults, name, bad).value_or(0));
}

// The result points into the parsed document and is valid while that document lives. Null stands
// for both absent and misshapen; the flag tells them apart.
const object* ObjectMember(const object& o, const char* name, bool* bad) {
  const value* v = Member(o, name);
  if (!v) return nullptr;
  if (!v->is<object>()) *bad = true;
  return v->is<object>() ? &v->get<object>() : nullptr;
}

const array* ArrayMember(const object& o, const char* name, bool* bad) {
  const value* v = Member(o, name);
  if (!v) return nullptr;
  if (!v->is<array>()) *bad = true;
  return v->is<array>() ? &v->get<array>() : nullptr;
}

// Builds one T per object in the named array; an absent array gives an empty vector. An item that
// is not an object is skipped, but the flag it sets makes the whole load fail, so the shortened
// vector is not handed out.
template <typename T, typename Parse>
std::vector<T> Items(const object& o, const char* name, bool* bad, Parse parse) {
  std::vector<T> out;
  if (const array* items = ArrayMember(o, name, bad)) {
    for (const value& item : *items) {
      if (!item.is<object>()) {
        *bad = true;
        continue;
      }
      out.push_back(parse(item.get<object>()));
    }
  }
  return out;
}

Volume ParseVolume(const object& o, bool* bad) {
  Volume v;
  const object* faults = ObjectMember(o, "faults", bad);
  v.interfaceResult = Hr(faults, "interface", bad);
  v.propertiesResult = Hr(faults, "properties", bad);
  v.type = Number(o, "type", bad).value_or(10);
  if (const value* name = Member(o, "name")) {
    if (name->is<std::string>()) {
      v.name = Utf8ToWide(name->get<std::string>());
    } else {
      *bad = true;
    }
  }
  return v;
}

Pack ParsePack(const object& o, bool* bad) {
  Pack p;
  const object* faults = ObjectMember(o, "faults", bad);
  p.interfaceResult = Hr(faults, "interface", bad);
  p.queryVolumesResult = Hr(faults, "query_volumes", bad);
  p.volumes = Items<Volume>(o, "volumes", bad, [&](const object& v) { return ParseVolume(v, bad); });
  return p;
}

Provider ParseProvider(const object& o, bool* bad) {
  Provider p;
  const object* faults = ObjectMember(o, "faults", bad);
  p.interfaceResult = Hr(faults, "interface", bad);
  p.propertiesResult = Hr(faults, "properties", bad);
  p.softwareInterfaceResult = Hr(faults, "software_interface", bad);
  p.queryPacksResult = Hr(faults, "query_packs", bad);
  // The comparison is case-sensitive. An absent type keeps the default, software; any other string
  // or a non-string sets the flag.
  if (const value* type = Member(o, "type")) {
    if (type->is<std::string>() && type->get<std::string>() == "hardware") {
      p.type = ProviderType::hardware;
    } else if (!type->is<std::string>() || type->get<std::string>() != "software") {
      *bad = true;
    }
  }
  p.stripeFlags = Number(o, "stripe_flags", bad).value_or(0);
  p.packs = Items<Pack>(o, "packs", bad, [&](const object& k) { return ParsePack(k, bad); });
  return p;
}

}  // namespace

HResult LoadVirtualDiskService(Service* service) {
  std::optional<std::string> text = ReadWholeFile(profile::ProfilePath());
  if (!text) {
    *service = Service{};
    return 0;
  }
  value root;
  // Parse answers with an error text, so empty means success. The size limit is passed along with
  // the text.
  if (!json::Parse(*text, root, {profile::kProfileMaxBytes}).empty() || !root.is<object>()) return kEFail;
  // A "storage" value that is absent or not an object counts as having no "vds", which yields an
  // empty service and not an error.
  const value* storage = Member(root.get<object>(), "storage");
  const value* vds = storage && storage->is<object>() ? Member(storage->get<object>(), "vds") : nullptr;
  if (!vds) {
    *service = Service{};
    return 0;
  }
  if (!vds->is<object>()) return kEFail;
  const object& o = vds->get<object>();
  bool bad = false;
  // Read here but acted on after the full parse, so a malformed tree answers kEFail even when the
  // profile also asks for a load failure.
  const HResult load = static_cast<HResult>(Number(o, "load", &bad).value_or(0));
  Service parsed;
  parsed.queryProvidersResult = static_cast<HResult>(Number(o, "query_providers", &bad).value_or(0));
  parsed.providers = Items<Provider>(o, "providers", &bad, [&](const object& p) { return ParseProvider(p, &bad); });
  if (bad) return kEFail;
  // A load value that is not a failure is dropped: the caller gets the tree and 0.
  if (!Succeeded(load)) return load;
  *service = std::move(parsed);
  return 0;
}

}  // namespace winsim::vds
