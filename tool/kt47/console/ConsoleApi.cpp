/*
 * Maps a fixed table of /api paths to kt47 argument lists and shapes the printed lines into one
 * JSON object for each request. Answer tries the GET paths first, then refuses methods other than
 * POST, then reads the JSON body once for the POST paths. Values from the query go through IsWord
 * and values from the body mostly through FieldWord, so that a request fills argument slots but
 * adds no option of its own. Short commands run to their end through runner_ and are answered with
 * their exit code. The station and the watch go to their BackgroundRun objects, where a start is
 * answered before the run has ended.
 */
#include "tool/kt47/console/ConsoleApi.h"

#include <cstring>

#include "kt47/bus/IdList.h"
#include "kt47/json/EachKeyOnce.h"
#include "tool/common/ExitCode.h"

namespace console {

namespace {

using nlohmann::json;

// Compact output on one line. The replace handler puts U+FFFD where a string holds invalid UTF-8;
// the default handler would throw, and the request would get no answer.
std::string Dump(const json& object) { return object.dump(-1, ' ', false, json::error_handler_t::replace); }

// A value from a request as a word of kt47's command line: digits, letters,
// '.', ',' and '-', never starting with '-' (it is never read as an
// option); kt47's own reader then judges it, as it judges a typed one.
bool IsWord(const std::string& text) {
    // The test of the first character is what keeps "--force" or "-1" from passing, while "0-254"
    // keeps its inner dash. Empty text fails too, so "?ids=" is refused rather than taken as
    // absent.
    if (text.empty() || text.size() > 64 || text[0] == '-') return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == ',' ||
              c == '-')) {
            return false;
        }
    }
    return true;
}

// A field of the body as such a word: a whole number as its digits, a string as it stands.
bool FieldWord(const json& body, const char* name, std::string* word) {
    // The const operator[] below needs a key that exists, so absence is settled first. On false,
    // *word is left as it was, which lets callers preset a default.
    if (!body.contains(name)) return false;
    const json& value = body[name];
    if (value.is_number_unsigned()) {
        *word = std::to_string(value.get<std::uint64_t>());
        return true;
    }
    // Negative numbers fall through to the refusal, since their digits would begin with '-'. A
    // fraction is no integer either: 2 passes as a number, 2.5 only as the string "2.5".
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        *word = std::to_string(value.get<std::int64_t>());
        return true;
    }
    if (value.is_string() && IsWord(value.get<std::string>())) {
        *word = value.get<std::string>();
        return true;
    }
    return false;
}

HttpResponse BadField(const char* name, const char* takes) {
    return ErrorResponse(400, std::string(name) + " takes " + takes);
}

// The command's answer: its last line as kt47 printed it, with its type
// ("change" for set-id, say, "error" for a failure), and the exit code kt47
// would end with.
HttpResponse AnswerOf(const Kt47Run& run) {
    // A command that printed nothing still gives an object with a type, so that "exit" has
    // somewhere to go.
    json line = run.lines.empty() ? json{{"type", "result"}} : run.lines.back();
    line["exit"] = run.exitCode;
    // Only a usage error is the request's fault and becomes 400. Any other failure, such as a
    // module that does not answer, is a 200 whose "exit" and "error" tell of it.
    return JsonResponse(run.exitCode == tool::kExitUsage ? 400 : 200, Dump(line));
}

// The answer of a command of many lines: its lines under key, its failure
// line as "error", with the exit code kt47 would end with.
HttpResponse LinesAnswer(const Kt47Run& run, const char* key) {
    json lines = json::array();
    json answer = {{"type", "result"}, {"exit", run.exitCode}};
    for (const json& line : run.lines) {
        // Error lines are kept out of the list, so a client can read each entry as a result.
        // Should there be several, the last one stands.
        if (line.contains("error")) {
            answer["error"] = line["error"];
        } else {
            lines.push_back(line);
        }
    }
    // Set even when no line came, so the client finds an empty array and not a missing key.
    answer[key] = lines;
    return JsonResponse(run.exitCode == tool::kExitUsage ? 400 : 200, Dump(answer));
}

// The JSON body of a POST, an object: false (and the refusal) when it is not one.
bool ReadBody(const HttpRequest& request, json* body, HttpResponse* refusal) {
    const std::string* type = request.Header("content-type");
    // Compares the first 16 characters, the length of "application/json", so a parameter such as
    // "; charset=utf-8" may follow. A plain HTML form cannot send this type, which keeps a form on
    // another site from posting here.
    if (type == nullptr || type->compare(0, 16, "application/json") != 0) {
        *refusal = ErrorResponse(415, "the body must be application/json");
        return false;
    }
    std::string twice;
    *body = kt47json::ParseObjectEachKeyOnce(request.body, &twice);
    // Tested ahead of the general refusal, so that the client is told which key it repeated.
    if (!twice.empty()) {
        *refusal = ErrorResponse(400, "the body gives \"" + twice + "\" twice");
        return false;
    }
    if (body->is_discarded()) {
        *refusal = ErrorResponse(400, "the body must be one JSON object");
        return false;
    }
    return true;
}

// --channel C --id N from the body (both required).
bool Addressing(const json& body, std::vector<std::string>* args, HttpResponse* refusal) {
    // Replaces *args instead of adding to it, so callers run this first and append the command
    // word after it: channel 0 and id 5 give "--channel 0 --id 5", then for example "write-byte
    // 7".
    std::string channel, id;
    if (!FieldWord(body, "channel", &channel)) {
        *refusal = BadField("channel", "a number from 0 to 255");
        return false;
    }
    if (!FieldWord(body, "id", &id)) {
        *refusal = BadField("id", "a number from 0 to 255");
        return false;
    }
    *args = {"--channel", channel, "--id", id};
    return true;
}

// The routes of the bus, and the method each takes.
struct Route {
    // The table only says which paths exist and their method; the work is in Answer. A path must
    // be added in both places: one that stands here alone ends in a 405.
    const char* path;
    bool get;  // else POST
};
constexpr Route kRoutes[] = {
    {"/api/masters", true},        {"/api/scan", true},           {"/api/module", true},
    {"/api/health", true},         {"/api/doctor", true},         {"/api/watch", true},
    {"/api/station", true},
    {"/api/set-id", false},        {"/api/params", false},        {"/api/write-byte", false},
    {"/api/reset", false},         {"/api/station/start", false}, {"/api/station/stop", false},
    {"/api/station/label", false}, {"/api/watch/start", false},   {"/api/watch/stop", false},
};

// Matches the whole path exactly, so "/api/scan/" is unknown. The pointer is into the constant
// table and stays valid.
const Route* RouteOf(const std::string& path) {
    for (const Route& route : kRoutes) {
        if (path == route.path) return &route;
    }
    return nullptr;
}

// The most GET_IDs a health run of the console makes.
constexpr std::uint64_t kMaxHealthCount = 1000;

// A station's log: a plain file name in the console's log folder, no path:
// a request can name no file elsewhere.
bool IsLogName(const std::string& name) {
    // Refusing a leading '.' shuts out "." and "..", and '/' is not among the characters below, so
    // the name cannot leave the folder it is joined to. "line1.log" passes, "../line1.log" does
    // not.
    if (name.empty() || name.size() > 100 || name[0] == '.' || name[0] == '-') return false;
    for (char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
              c == '-')) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Looks at the path alone: a known path with the wrong method still counts, and Answer then gives
// the 405.
bool ConsoleApi::IsBusRequest(const std::string& path) { return RouteOf(path) != nullptr; }

HttpResponse ConsoleApi::Answer(const HttpRequest& request) {
    const std::string& path = request.path;
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";

    if (get && path == "/api/masters") {
        // Answered with 200 whatever the exit code, and an error line stays among the masters; the
        // client has to look at "exit".
        const Kt47Run run = runner_.Run({"list"});
        json masters = json::array();
        for (const json& line : run.lines) masters.push_back(line);
        return JsonResponse(200, Dump({{"type", "result"}, {"masters", masters}, {"exit", run.exitCode}}));
    }
    if (get && path == "/api/scan") {
        std::string channels = "0", ids = "0-254";
        if (request.Query("channels", &channels) && !IsWord(channels)) return BadField("channels", "a list like 0,1-3");
        if (request.Query("ids", &ids) && !IsWord(ids)) return BadField("ids", "a range like 0-254");
        // Query clears its output before it searches, so the default set above is gone when the
        // parameter is absent and has to be put back.
        if (channels.empty()) channels = "0";
        if (ids.empty()) ids = "0-254";
        const Kt47Run run = runner_.Run({"scan", "--channels", channels, "--ids", ids});
        json entries = json::array();
        json answer = {{"type", "result"}, {"exit", run.exitCode}};
        // The lines are told apart by their keys: "error" is the failure, "asked" marks the
        // closing summary, and the rest are entries. The error test comes first, so a line with
        // both keys counts as a failure.
        for (const json& line : run.lines) {
            if (line.contains("error")) {
                answer["error"] = line["error"];
            } else if (line.contains("asked")) {
                answer["summary"] = line;
            } else {
                entries.push_back(line);
            }
        }
        answer["entries"] = entries;
        return JsonResponse(run.exitCode == tool::kExitUsage ? 400 : 200, Dump(answer));
    }
    if (get && path == "/api/module") {
        std::string channel, id;
        if (!request.Query("channel", &channel) || !IsWord(channel)) return BadField("channel", "a number from 0 to 255");
        if (!request.Query("id", &id) || !IsWord(id)) return BadField("id", "a number from 0 to 255");
        const std::vector<std::string> address = {"--channel", channel, "--id", id};
        json answer = {{"type", "result"}};
        struct Part {
            const char* key;
            std::vector<std::string> command;
        };
        // Each command is a list of words because "params get" is two arguments. With channel 0
        // and id 5 the last run is "--channel 0 --id 5 params get".
        const Part parts[] = {{"get_id", {"get-id"}}, {"check", {"check"}}, {"byte", {"read-byte"}},
                              {"params", {"params", "get"}}};
        for (const Part& part : parts) {
            std::vector<std::string> args = address;
            args.insert(args.end(), part.command.begin(), part.command.end());
            const Kt47Run run = runner_.Run(args);
            // All four commands share the address, so a usage error ends the request with that one
            // refusal. Other failures are stored under their own key and the next command still
            // runs: a failed check does not hide the byte.
            if (run.exitCode == tool::kExitUsage) return AnswerOf(run);
            json line = run.lines.empty() ? json{{"type", "result"}} : run.lines.back();
            line["exit"] = run.exitCode;
            answer[part.key] = line;
        }
        return JsonResponse(200, Dump(answer));
    }
    if (get && path == "/api/health") {
        std::string channel, id, count;
        if (!request.Query("channel", &channel) || !IsWord(channel)) return BadField("channel", "a number from 0 to 255");
        if (!request.Query("id", &id) || !IsWord(id)) return BadField("id", "a number from 0 to 255");
        // The bus is the console's to share: a health run here is short.
        std::uint64_t asked = 0;
        if (!request.Query("count", &count)) {
            // Put in as text, since it goes straight onto the command line; ParseNumber is skipped
            // because the default lies within its range.
            count = "100";  // Query leaves "" where no count was given
        } else if (!bus::ParseNumber(count, 1, kMaxHealthCount, false, &asked)) {
            return BadField("count", "a number from 1 to 1000");
        }
        // The count was checked here for the console's own bound: 1000 passes, 1001 does not.
        // Channel and id are only known to be words, and kt47 judges their range.
        return LinesAnswer(runner_.Run({"--channel", channel, "health", "--ids", id, "--count", count}), "rows");
    }
    if (get && path == "/api/doctor") {
        // kt47 doctor on the master held: its checks as kt47 --json doctor
        // prints them (its health run is short: 20 GET_IDs).
        std::string channel;
        if (request.Query("channel", &channel) && !IsWord(channel)) return BadField("channel", "a number from 0 to 255");
        if (channel.empty()) channel = "0";
        return LinesAnswer(runner_.Run({"--channel", channel, "doctor"}), "checks");
    }
    if (get && path == "/api/watch") {
        // Reads the run's atomic flag and starts no kt47 command, so polling this costs the bus no
        // traffic. The same holds for the station below.
        return JsonResponse(200, Dump({{"type", "result"}, {"running", watch_.Running()}}));
    }
    if (get && path == "/api/station") {
        return JsonResponse(200, Dump({{"type", "result"}, {"running", station_.Running()}}));
    }
    if (!post) {
        // Reached by a GET on a POST path or by another method altogether. PUT on /api/scan is
        // told "GET", GET on /api/reset is told "POST".
        const Route* route = RouteOf(path);
        return ErrorResponse(405, std::string("this API takes ") + (route != nullptr && route->get ? "GET" : "POST") +
                                      " here");
    }

    json body;
    HttpResponse refusal;
    // The body is judged before the path is looked at, so a POST to a GET path with a bad body
    // gets the body's refusal and not the 405 at the end.
    if (!ReadBody(request, &body, &refusal)) return refusal;
    std::vector<std::string> args;
    if (path == "/api/set-id") {
        std::string newId;
        if (!Addressing(body, &args, &refusal)) return refusal;
        if (!FieldWord(body, "new_id", &newId)) return BadField("new_id", "a number from 0 to 254");
        // body.value() below throws when the key holds another type, so the type is settled here.
        // An absent "force" means false.
        if (body.contains("force") && !body["force"].is_boolean()) return BadField("force", "true or false");
        // The station's range is its log's to give: an ID given beside it
        // would be given again once its module has left the line.
        if (station_.Running()) {
            return ErrorResponse(409, "set-id: the station runs: stop it first (an ID given beside it is not in its log)");
        }
        args.insert(args.end(), {"set-id", newId});
        if (body.value("force", false)) args.push_back("--force");
        return AnswerOf(runner_.Run(args));
    }
    if (path == "/api/params") {
        if (!Addressing(body, &args, &refusal)) return refusal;
        args.insert(args.end(), {"params", "set"});
        std::string word;
        if (body.contains("opaque")) {
            // Digits with leading zeros have to come as a string, because JSON allows no number
            // such as 0012.
            if (!FieldWord(body, "opaque", &word)) return BadField("opaque", "16 hex digits");
            args.insert(args.end(), {"--opaque", word});
        }
        // Both settings are optional and independent. With neither given, a bare "params set" goes
        // to kt47, which decides what that means. The word is copied into args before it is reused
        // here.
        if (body.contains("duration")) {
            if (!FieldWord(body, "duration", &word)) return BadField("duration", "seconds, like 2 or 2.5");
            args.insert(args.end(), {"--duration", word});
        }
        return AnswerOf(runner_.Run(args));
    }
    if (path == "/api/write-byte") {
        std::string value;
        if (!Addressing(body, &args, &refusal)) return refusal;
        if (!FieldWord(body, "value", &value)) return BadField("value", "a number from 0 to 255");
        args.insert(args.end(), {"write-byte", value});
        return AnswerOf(runner_.Run(args));
    }
    if (path == "/api/reset") {
        if (!Addressing(body, &args, &refusal)) return refusal;
        args.push_back("reset");
        return AnswerOf(runner_.Run(args));
    }
    if (path == "/api/station/start") {
        std::string ids, channel = "0";
        if (!FieldWord(body, "ids", &ids)) return BadField("ids", "a range like 20-29");
        // An absent channel keeps "0", but one that is present and malformed is refused, so a
        // mistake never falls back silently to channel 0.
        if (body.contains("channel") && !FieldWord(body, "channel", &channel)) {
            return BadField("channel", "a number from 0 to 255");
        }
        // A missing or non-string log becomes "", which IsLogName refuses, so one message covers
        // all three cases.
        const std::string name = body.contains("log") && body["log"].is_string() ? body["log"].get<std::string>() : "";
        if (!IsLogName(name)) {
            return BadField("log", "a file name of letters, digits, '.', '_' and '-' (the log folder is the server's)");
        }
        // The folder is joined on here and the answer repeats only the bare name, so a successful
        // start does not tell the client where the logs lie.
        const Kt47Run run = station_.Start({"--channel", channel, "assign", "--ids", ids, "--log", logDir_ + "/" + name});
        // A negative exit code means that the run is under way: 202, as its results come later as
        // events. Zero or more means it never started, and its lines say why.
        if (run.exitCode < 0) return JsonResponse(202, Dump({{"type", "result"}, {"started", true}, {"log", name}}));
        HttpResponse answer = AnswerOf(run);
        // When a start fails while a run is going, the conflict is the more useful status, so it
        // replaces the 400 or 200 that AnswerOf chose. The body keeps kt47's line.
        if (station_.Running()) answer.status = 409;
        return answer;
    }
    if (path == "/api/watch/start") {
        std::string channels = "0", ids = "0-254", interval = "1000";
        if (body.contains("channels") && !FieldWord(body, "channels", &channels)) {
            return BadField("channels", "a list like 0,1-3");
        }
        if (body.contains("ids") && !FieldWord(body, "ids", &ids)) return BadField("ids", "a range like 0-254");
        if (body.contains("interval") && !FieldWord(body, "interval", &interval)) {
            return BadField("interval", "milliseconds");
        }
        // The three values have been checked as words only; whether the interval or the ranges
        // make sense is left to kt47, whose refusal comes back through AnswerOf.
        const Kt47Run run = watch_.Start({"watch", "--channels", channels, "--ids", ids, "--interval", interval});
        if (run.exitCode < 0) return JsonResponse(202, Dump({{"type", "result"}, {"started", true}}));
        HttpResponse answer = AnswerOf(run);
        if (watch_.Running()) answer.status = 409;
        return answer;
    }
    if (path == "/api/watch/stop") {
        // Stopping when nothing runs is no error: the answer is 200 with "stopping" false, so a
        // repeated click does no harm.
        return JsonResponse(200, Dump({{"type", "result"}, {"stopping", watch_.Stop()}}));
    }
    if (path == "/api/station/stop") {
        return JsonResponse(200, Dump({{"type", "result"}, {"stopping", station_.Stop()}}));
    }
    if (path == "/api/station/label") {
        // A barcode scanner types into the page: printable ASCII, bounded.
        if (!body.contains("label") || !body["label"].is_string()) return BadField("label", "a text");
        const std::string label = body["label"].get<std::string>();
        // size() counts bytes, which equals characters here because the loop below refuses
        // anything outside ASCII. An empty label passes both tests.
        if (label.size() > 64) return BadField("label", "at most 64 characters");
        for (char c : label) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
                return BadField("label", "printable ASCII characters");
            }
        }
        // Checked after the label itself, so a malformed label gets its 400 whether or not a
        // station runs.
        if (!station_.Running()) return ErrorResponse(409, "no station runs: start it first");
        station_.SetLabel(label);
        return JsonResponse(200, Dump({{"type", "result"}, {"label", label}}));
    }
    // A POST to one of the GET paths ends here, after its body was accepted.
    return ErrorResponse(405, "this API takes GET here");
}

}  // namespace console
