#include "script_file.h"

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace testbed {

namespace {

// Takes what is left of the line and drops a single leading blank, the separator after the
// previous word. A second blank belongs to the text, so a text may itself begin with one. At the
// end of the line the read fails and the result is the empty text.
std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  return rest;
}

}  // namespace

// Builds each byte from two digits, the high one first: for "80" value goes from 0 to 8 to 128 and
// is then appended. Blanks are skipped wherever they stand, so "8 0" gives the same byte.
std::string BytesFromHex(const std::string& hex) {
  std::string bytes;
  int nibbles = 0, value = 0;
  for (char c : hex) {
    if (c == ' ' || c == '\t') continue;
    // The cast matters because isxdigit is undefined for negative char values. stoi then gets
    // exactly one checked digit and gives 0 to 15, which leaves -1 free to mark a bad character.
    int v = std::isxdigit(static_cast<unsigned char>(c)) ? std::stoi(std::string(1, c), nullptr, 16) : -1;
    if (v < 0) throw std::runtime_error("bad hex digit");
    value = value * 16 + v;
    if (++nibbles == 2) {
      bytes += static_cast<char>(value);
      nibbles = value = 0;
    }
  }
  // A digit still waiting for its partner is refused rather than padded, as its place in the byte
  // would be a guess.
  if (nibbles) throw std::runtime_error("odd number of hex digits");
  return bytes;
}

namespace {

// Searches the generated name table by exact, case-sensitive match. Numbers are not taken here,
// unlike for work item types.
int WorkMessageTypeOf(const std::string& name) {
  for (const auto& [value, text] : rezeze::_WorkMessageType_VALUES_TO_NAMES)
    if (name == text) return value;
  throw std::runtime_error("unknown work message type " + name);
}

// A work item type's name, or any number (the appliance may send values without a name).
int WorkItemTypeOf(const std::string& name) {
  for (const auto& [value, text] : rezeze::_WorkItemType_VALUES_TO_NAMES)
    if (name == text) return value;
  std::size_t used = 0;
  // stoi stops at the first character that is not part of the number, so the used length is
  // checked: "12" passes, while "12ab" stops after 2 of 4 characters and is refused. A word that
  // does not start with a number makes stoi itself throw.
  const int value = std::stoi(name, &used);
  if (used != name.size()) throw std::runtime_error("unknown work item type " + name);
  return value;
}

// The key=value words that follow on the line.
std::map<std::string, std::string> ReadParams(std::istringstream& in) {
  std::map<std::string, std::string> params;
  for (std::string pair; in >> pair;) {
    auto eq = pair.find('=');
    // The first '=' splits the word, so "a=b=c" gives key "a" with value "b=c". A word without one
    // becomes a key with an empty value, and a repeated key keeps its last value.
    params[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
  }
  return params;
}

// Directives that set one text of the state to the rest of their line.
const std::map<std::string, std::string ManagerState::*> kTextSettings = {
    {"uuid", &ManagerState::uuid},           {"passphrase", &ManagerState::passphrase},
    {"perm-id", &ManagerState::permId},      {"params-json", &ManagerState::paramsJson},
    {"transfer-host", &ManagerState::transferHost}, {"session-key", &ManagerState::sessionKey},
};

// [always] [delay <ms>] <reaction>; without a reaction word the default answer (after the delay).
Reaction ParseReaction(std::istringstream& in) {
  std::string word;
  in >> word;
  bool always = false;
  int delay = 0;
  // The two prefixes may come in either order. If delay is repeated, the last number counts.
  while (word == "always" || word == "delay") {
    if (word == "always") {
      always = true;
    } else if (!(in >> delay) || delay < 0) {
      throw std::runtime_error("delay needs a number of milliseconds");
    }
    // A read at the end of the line leaves word as it was, so without the clearing a line ending
    // in "always" would loop forever.
    word.clear();
    in >> word;
  }
  Reaction reaction;
  // Nothing to build here: the default-constructed Reaction already stands for the default answer.
  if (word == "default" || word.empty()) {
  } else if (word == "value") {
    reaction = Reaction::Value(Rest(in));
  } else if (word == "invalid") {
    int what = 0;
    in >> what;
    // For "invalid 3 unknown machine" what becomes 3 and the text "unknown machine", blanks
    // included.
    reaction = Reaction::Invalid(what, Rest(in));
  } else if (word == "app-exception") {
    int type = 0;
    in >> type;
    reaction = Reaction::AppException(type, Rest(in));
  } else if (word == "unknown-method") {
    reaction = Reaction::UnknownMethod();
  } else if (word == "close") {
    reaction = Reaction::Close();
  } else if (word == "raw") {
    reaction = Reaction::Raw(BytesFromHex(Rest(in)));
  } else {
    throw std::runtime_error("unknown reaction '" + word + "'");
  }
  // Set only now, because the branches above assign a whole new Reaction and would overwrite
  // earlier settings.
  reaction.always = always;
  reaction.delayMs = delay;
  return reaction;
}

// <WorkMessageType> [key=value ...]
rezeze::WorkMessage ParseJob(std::istringstream& in) {
  std::string type;
  if (!(in >> type)) throw std::runtime_error("job needs a work message type");
  rezeze::WorkMessage job;
  job.msgId = static_cast<rezeze::WorkMessageType::type>(WorkMessageTypeOf(type));
  job.params = ReadParams(in);
  return job;
}

// <method> [always] [delay <ms>] [<reaction>]
std::pair<std::string, Reaction> ParseOn(std::istringstream& in) {
  std::string method;
  if (!(in >> method)) throw std::runtime_error("on needs a method");
  Reaction reaction = ParseReaction(in);
  return {method, std::move(reaction)};
}

// A count of zero or more.
int ParseCount(std::istringstream& in) {
  int count = 0;
  // A negative number reads without error, so it needs its own test.
  if (!(in >> count) || count < 0) throw std::runtime_error("needs a count of 0 or more");
  return count;
}

// on | off
bool ParseSwitch(std::istringstream& in) {
  std::string word;
  in >> word;
  // A missing word leaves the text empty and is refused here too, so the switch has no implied
  // setting.
  if (word != "on" && word != "off") throw std::runtime_error("needs on or off");
  return word == "on";
}

// Refuses words left on the line.
void RequireEnd(std::istringstream& in) {
  std::string extra;
  if (in >> extra) throw std::runtime_error("unexpected '" + extra + "'");
}

}  // namespace

// Reads the text line by line, starting from the caller's defaults, which a directive then
// overrides. Repeated option lines overwrite each other, while queued actions all stay and run in
// the order of their lines.
ApplianceScript ParseApplianceScript(const std::string& text, ApplianceOptions defaults) {
  ApplianceScript script;
  script.options = std::move(defaults);
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    // Counted before blank and comment lines are skipped, so the number in an error matches the
    // line in the file.
    ++number;
    std::istringstream in(line);
    std::string directive;
    if (!(in >> directive) || directive[0] == '#') continue;
    auto state = [&](std::function<void(ManagerState&)> change) {
      script.actions.push_back([change](ApplianceStandIn& a) { a.WithState(change); });
    };
    try {
      if (directive == "manager-port") {
        in >> script.options.managerPort;
      } else if (directive == "endpoint-port") {
        in >> script.options.endpointPort;
      } else if (directive == "address") {
        in >> script.options.address;
      } else if (directive == "agent-port") {
        in >> script.options.agentPort;
      } else if (directive == "certificate") {
        in >> script.options.certificate;
      } else if (directive == "certificate-files") {
        in >> script.options.certFile >> script.options.keyFile;
      } else if (directive == "journal") {
        script.options.journalFile = Rest(in);
      } else if (auto member = kTextSettings.find(directive); member != kTextSettings.end()) {
        std::string v = Rest(in);
        auto field = member->second;
        // One closure serves all six text directives: field is a pointer to member, applied to
        // whichever state the action later receives.
        state([v, field](ManagerState& s) { s.*field = v; });
      } else if (directive == "ping-answer") {
        std::string v = Rest(in);
        state([v](ManagerState& s) { s.pingAnswer = v; });
      } else if (directive == "registered") {
        std::string uuid, perm;
        in >> uuid >> perm;
        // The perm may be left out and is then empty; the failed read at the end of the line is
        // tolerated by the check below.
        state([uuid, perm](ManagerState& s) { s.registered.insert({uuid, perm}); });
      } else if (directive == "feature") {
        int id = 0, value = 0;
        if (!(in >> id >> value)) throw std::runtime_error("feature needs an id and a value");
        state([id, value](ManagerState& s) { s.features[id] = value; });
      } else if (directive == "no-features") {
        // Order counts: "no-features" followed by "feature 3 1" leaves just id 3, while the
        // reverse leaves an empty map.
        state([](ManagerState& s) { s.features.clear(); });
      } else if (directive == "compression") {
        std::string list = Rest(in);
        state([list](ManagerState& s) {
          // The listed names replace the earlier ones instead of joining them. Empty pieces are
          // dropped, so "zstd,,zlib" gives two names and a bare directive an empty list.
          s.compressionMethods.clear();
          std::istringstream names(list);
          for (std::string name; std::getline(names, name, ',');)
            if (!name.empty()) s.compressionMethods.push_back(name);
        });
      } else if (directive == "accept-perm") {
        std::string v = Rest(in);
        state([v](ManagerState& s) { s.acceptedPerms.insert(v); });
      } else if (directive == "dirty") {
        // dirty <volumeId> [<offset> <length>]...: without ranges the whole volume.
        std::string v;
        in >> v;
        std::vector<int64_t> numbers;
        for (int64_t n = 0; in >> n;) numbers.push_back(n);
        // The loop above ends on a failed read either way. Reaching the end of the line means the
        // numbers ran out, whereas stopping earlier means a word that is no number.
        if (!in.eof() || numbers.size() % 2 != 0) throw std::runtime_error("dirty ranges need an offset and a length each");
        in.clear();
        std::vector<std::pair<int64_t, int64_t>> ranges;
        for (size_t i = 0; i < numbers.size(); i += 2) ranges.emplace_back(numbers[i], numbers[i + 1]);
        state([v, ranges](ManagerState& s) {
          // Ranges from several lines for one volume add up, and a whole-volume mark stays beside
          // them.
          if (ranges.empty()) s.dirtyVolumes.insert(v);
          auto& known = s.dirtyRanges[v];
          known.insert(known.end(), ranges.begin(), ranges.end());
        });
      } else if (directive == "digest-stream") {
        std::string v = Rest(in);
        state([v](ManagerState& s) { s.digestVolumes.insert(v); });
      } else if (directive == "unreachable") {
        std::string v = Rest(in);
        state([v](ManagerState& s) { s.unreachableVolumes.insert(v); });
      } else if (directive == "job") {
        rezeze::WorkMessage job = ParseJob(in);
        state([job](ManagerState& s) { s.jobs.push_back(job); });
      } else if (directive == "work-item") {
        std::string uuid, type;
        rezeze::WORK_ITEM item;
        if (!(in >> uuid >> type >> item.job_uuid)) throw std::runtime_error("work-item needs a uuid, a type and a job uuid");
        item.job_type = static_cast<rezeze::WorkItemType::type>(WorkItemTypeOf(type));
        item.params = ReadParams(in);
        state([uuid, item](ManagerState& s) { s.workItems[uuid].push_back(item); });
      } else if (directive == "drop-after") {
        const int calls = ParseCount(in);
        script.actions.push_back([calls](ApplianceStandIn& a) { a.SetDropAfter(calls); });
      } else if (directive == "silent") {
        script.actions.push_back([](ApplianceStandIn& a) { a.SetSilent(true); });
      } else if (directive == "down") {
        script.down = true;
      } else if (directive == "agent-down") {
        script.agentDown = ParseSwitch(in);
      } else if (directive == "keep-backup-copies") {
        state([](ManagerState& s) { s.keepBackupCopies = true; });
      } else if (directive == "on") {
        auto [method, reaction] = ParseOn(in);
        script.actions.push_back([method, reaction](ApplianceStandIn& a) { a.Script(method, reaction); });
      } else {
        throw std::runtime_error("unknown directive '" + directive + "'");
      }
      // Catches a value of the wrong kind, such as letters for a port. A failure together with the
      // end of the line is let through, because optional texts and lists end that way, as in a
      // bare "uuid".
      if (in.fail() && !in.eof()) throw std::runtime_error("bad value");
    } catch (const std::exception& e) {
      // Every standard exception, stoi's included, leaves as a runtime_error that names the line.
      throw std::runtime_error("script line " + std::to_string(number) + ": " + e.what());
    }
  }
  return script;
}

std::function<void(ApplianceStandIn&)> ParseControlDirective(const std::string& line) {
  // Stream reads treat a line break as a blank, so without this test the words of a second line
  // could pass as parameters of a job.
  if (line.find_first_of("\r\n") != std::string::npos) throw std::runtime_error("a directive is one line");
  std::istringstream in(line);
  std::string directive;
  in >> directive;
  std::function<void(ApplianceStandIn&)> action;
  if (directive == "job") {
    rezeze::WorkMessage job = ParseJob(in);
    action = [job](ApplianceStandIn& a) { a.WithState([&](ManagerState& s) { s.jobs.push_back(job); }); };
  } else if (directive == "on") {
    auto [method, reaction] = ParseOn(in);
    action = [method, reaction](ApplianceStandIn& a) { a.ReplaceScript(method, reaction); };
  } else if (directive == "down") {
    action = [](ApplianceStandIn& a) { a.SetDown(true); };
  } else if (directive == "silent") {
    action = [](ApplianceStandIn& a) { a.SetSilent(true); };
  } else if (directive == "drop-after") {
    const int calls = ParseCount(in);
    action = [calls](ApplianceStandIn& a) { a.SetDropAfter(calls); };
  } else if (directive == "agent-down") {
    const bool down = ParseSwitch(in);
    action = [down](ApplianceStandIn& a) { a.SetAgentDown(down); };
  } else if (directive.empty()) {
    throw std::runtime_error("empty directive");
  } else {
    throw std::runtime_error("'" + directive + "' is not a control directive (job, on, down, silent, drop-after, agent-down)");
  }
  // Refuses "down now", for example. Job parameters and reaction texts have already taken the rest
  // of their line by this point.
  RequireEnd(in);
  return action;
}

ApplianceScript LoadApplianceScript(const std::filesystem::path& file, ApplianceOptions defaults) {
  std::error_code error;
  // The overload with an error code does not throw: a path that cannot be examined counts as no
  // folder and is reported by the open below. Folders need their own test because opening one as a
  // stream can succeed on Linux.
  if (std::filesystem::is_directory(file, error)) throw std::runtime_error("script " + file.string() + " is a folder");
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read script " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  return ParseApplianceScript(text.str(), std::move(defaults));
}

}  // namespace testbed
