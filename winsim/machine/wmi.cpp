/*
 * Plays back WMI connections, queries and objects scripted in the machine profile. CreateLocator
 * hands out a locator, ConnectServer copies the profile entry of one namespace into the services,
 * ExecQuery turns the entry of one query into a QueryScript, and the enumerator steps through that
 * script with a call counter. Each stage holds its own copy of its part of the profile, so an
 * object stays usable after the enumerator, services and locator it came from are gone. The calls
 * that hand out a pointer clear it first, so a failed call leaves null.
 */
#include "winsim/machine/wmi.h"

#include <picojson.h>

#include <fstream>
#include <optional>
#include <thread>

#include "winsim/machine/profile_json.h"
#include "winsim/profile/profile.h"
#include "winsim/text/utf.h"

namespace winsim::wmi {
namespace {

// A code may be written in the profile as an unsigned or a negative decimal: 2147942405 and
// -2147024891 both become 0x80070005. The step through int64 matters, because casting a negative
// double straight to an unsigned type is undefined.
HResult ToHResult(const picojson::value& v) {
  return static_cast<HResult>(static_cast<std::uint32_t>(static_cast<std::int64_t>(v.get<double>())));
}

// An absent member and one that is not a number look the same to the caller, so a code written as
// a quoted string is ignored. ExecQuery reads positions and delays through this as well as error
// codes.
std::optional<HResult> MemberHResult(const picojson::object& o, const std::string& name) {
  auto it = o.find(name);
  if (it == o.end() || !it->second.is<double>()) return std::nullopt;
  return ToHResult(it->second);
}

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

class ProfileObject : public ClassObject {
 public:
  explicit ProfileObject(picojson::object props) : props_(std::move(props)) {}

  // Names come in the sorted order of the JSON map, not in the order the profile lists them. A
  // scripted failure returns before the caller's vector is touched.
  HResult GetNames(std::vector<std::wstring>* names) const override {
    if (auto hr = MemberHResult(props_, "__names_error")) return *hr;
    names->clear();
    for (const auto& [name, value] : props_) {
      if (name.rfind("__", 0) != 0) names->push_back(Utf8ToWide(name));
    }
    return 0;
  }

  HResult Get(const std::wstring& name, Variant* value) const override {
    if (auto hr = MemberHResult(props_, "__get_error")) return *hr;
    // The map is ordered by exact key, so matching without regard to case needs a scan; of two
    // keys that differ only in case, the first in map order wins.
    for (const auto& [key, v] : props_) {
      if (Lower(Utf8ToWide(key)) != Lower(name)) continue;
      Variant out;
      if (v.is<std::string>()) {
        out.type = Variant::Type::Bstr;
        out.text = Utf8ToWide(v.get<std::string>());
      } else if (v.is<bool>()) {
        out.type = Variant::Type::Bool;
        out.boolean = v.get<bool>();
      } else if (v.is<double>()) {
        out.type = Variant::Type::I4;
        // JSON numbers are doubles, so a fraction is cut off: 2.7 is handed out as 2.
        out.i4 = static_cast<std::int32_t>(v.get<double>());
      } else {
        // Arrays and nested objects end up here along with JSON null.
        out.type = Variant::Type::Null;
      }
      *value = out;
      return 0;
    }
    return kWbemENotFound;
  }

 private:
  picojson::object props_;
};

// Positions count from 0 and refer to calls of Next, which match the places in `objects`.
struct QueryScript {
  std::vector<picojson::object> objects;
  std::optional<std::size_t> nextErrorAt;
  std::optional<std::size_t> slowAt;
  std::chrono::milliseconds slowDelay{0};
};

class ScriptedEnumerator : public Enumerator {
 public:
  explicit ScriptedEnumerator(QueryScript script) : script_(std::move(script)) {}

  HResult Next(std::chrono::milliseconds timeout, std::shared_ptr<ClassObject>* object) override {
    object->reset();
    // The counter moves on with each call, whatever the outcome. With three objects and
    // nextErrorAt 1, the calls give the first object, a failure, the third object and then the
    // end; the second object is skipped.
    const std::size_t index = next_++;
    // Tested before the end of the list, so an error can also be placed just after the last
    // object.
    if (script_.nextErrorAt && index == *script_.nextErrorAt) return kWbemEFailed;
    if (index >= script_.objects.size()) return kWbemSFalse;
    auto made = std::make_shared<ProfileObject>(script_.objects[index]);
    if (script_.slowAt && index == *script_.slowAt) {
      // A delay equal to the time-out counts as timed out. With a delay of 500 ms and a time-out
      // of 200 ms the call sleeps 200 ms; the object is handed out now or not at all, since the
      // next call is already at the following index.
      if (script_.slowDelay >= timeout) {
        std::this_thread::sleep_for(timeout);
        *object = made;  // late objects still come back with the time-out, as WMI may do
        return kWbemSTimedOut;
      }
      std::this_thread::sleep_for(script_.slowDelay);
    }
    *object = made;
    return 0;
  }

 private:
  QueryScript script_;
  std::size_t next_ = 0;
};

// A file that cannot be opened or read gives an empty string, which the live answer then carries
// as the property's value.
std::string ReadDmi(const char* name) {
  std::ifstream in(std::string("/sys/class/dmi/id/") + name);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
  return line;
}

class ProfileServices : public Services {
 public:
  ProfileServices(std::wstring ns, picojson::object entry) : ns_(std::move(ns)), entry_(std::move(entry)) {}

  HResult SetProxyBlanket() override { return MemberHResult(entry_, "proxy_error").value_or(0); }

  HResult ExecQuery(const std::wstring& language, const std::wstring& query, std::uint32_t,
                    std::unique_ptr<Enumerator>* enumerator) override {
    enumerator->reset();
    if (language != L"WQL") return static_cast<HResult>(0x80041019);  // WBEM_E_INVALID_QUERY_TYPE
    QueryScript script;
    auto queries = entry_.find("queries");
    // Points into entry_, which stays unchanged while the query is being built.
    const picojson::value* spec = nullptr;
    if (queries != entry_.end() && queries->second.is<picojson::object>()) {
      const auto& map = queries->second.get<picojson::object>();
      auto it = map.find(WideToUtf8(query));
      if (it != map.end()) spec = &it->second;
    }
    if (spec == nullptr) {
      // The live answer is used only when the profile has no entry for this query; an entry, even
      // an empty array, takes precedence.
      if (Lower(ns_) == L"root\\cimv2" && query == L"SELECT * FROM Win32_ComputerSystem") {
        picojson::object live;
        live["Model"] = picojson::value(ReadDmi("product_name"));
        live["Manufacturer"] = picojson::value(ReadDmi("sys_vendor"));
        script.objects.push_back(live);
        *enumerator = std::make_unique<ScriptedEnumerator>(std::move(script));
        return 0;
      }
      return kWbemEInvalidClass;
    }
    // Stays null when the entry has no usable object list; the query then still succeeds, and its
    // enumerator reports the end on the first call unless an error is scripted there.
    const picojson::array* objects = nullptr;
    if (spec->is<picojson::array>()) {
      objects = &spec->get<picojson::array>();
    } else if (spec->is<picojson::object>()) {
      const auto& o = spec->get<picojson::object>();
      if (auto hr = MemberHResult(o, "error")) return *hr;
      auto it = o.find("objects");
      if (it != o.end() && it->second.is<picojson::array>()) objects = &it->second.get<picojson::array>();
      if (auto at = MemberHResult(o, "next_error_at")) script.nextErrorAt = static_cast<std::size_t>(*at);
      auto slow = o.find("slow");
      if (slow != o.end() && slow->second.is<picojson::object>()) {
        const auto& s = slow->second.get<picojson::object>();
        if (auto at = MemberHResult(s, "at")) script.slowAt = static_cast<std::size_t>(*at);
        if (auto ms = MemberHResult(s, "delay_ms")) script.slowDelay = std::chrono::milliseconds(*ms);
      }
    }
    if (objects) {
      for (const picojson::value& v : *objects) {
        // Elements that are not objects are dropped, so next_error_at and slow.at count only the
        // objects kept.
        if (v.is<picojson::object>()) script.objects.push_back(v.get<picojson::object>());
      }
    }
    *enumerator = std::make_unique<ScriptedEnumerator>(std::move(script));
    return 0;
  }

 private:
  std::wstring ns_;
  picojson::object entry_;
};

class ProfileLocator : public Locator {
 public:
  HResult ConnectServer(const std::wstring& ns, std::unique_ptr<Services>* services) override {
    services->reset();
    std::optional<picojson::object> root = profile::LoadObject();
    picojson::object entry;
    bool found = false;
    if (root) {
      if (const auto* wmi = profile::MemberAs<picojson::object>(*root, "wmi")) {
        for (const auto& [name, value] : *wmi) {
          // The loop does not stop at a match, so of several names that differ only in case the
          // last in map order is used.
          if (Lower(Utf8ToWide(name)) == Lower(ns) && value.is<picojson::object>()) {
            entry = value.get<picojson::object>();
            found = true;
          }
        }
      }
    }
    // ROOT\CIMV2 connects even without a profile entry; it then works with an empty entry, which
    // leads ExecQuery to the live answer.
    if (!found && Lower(ns) != L"root\\cimv2") return kWbemEInvalidNamespace;
    if (auto hr = MemberHResult(entry, "connect_error")) return *hr;
    *services = std::make_unique<ProfileServices>(ns, std::move(entry));
    return 0;
  }
};

}  // namespace

// A failed conversion leaves `*text` as it was, so the result must be checked before the text is
// used.
HResult ChangeTypeToText(const Variant& value, std::wstring* text) {
  switch (value.type) {
    case Variant::Type::Empty: *text = L""; return 0;
    case Variant::Type::Null: return kDispETypeMismatch;
    case Variant::Type::Bstr: *text = value.text; return 0;
    case Variant::Type::I4: *text = std::to_wstring(value.i4); return 0;
    case Variant::Type::Bool: *text = value.boolean ? L"True" : L"False"; return 0;
  }
  return kDispETypeMismatch;
}

HResult CreateLocator(std::unique_ptr<Locator>* locator) {
  locator->reset();
  // Checked before the profile, so a thread without COM gets this error even when another one is
  // forced.
  if (!ComInitializedOnThisThread()) return kCoENotInitialized;
  if (std::optional<std::int64_t> forced = profile::Integer({"wmi_locator_error"})) {
    return static_cast<HResult>(static_cast<std::uint32_t>(*forced));
  }
  *locator = std::make_unique<ProfileLocator>();
  return 0;
}

}  // namespace winsim::wmi
