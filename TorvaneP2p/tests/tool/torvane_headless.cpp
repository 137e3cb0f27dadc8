// A host of one headless client, for the rig tests and the benchmark (not a
// user program). It plays the window's part: takes one command per line on
// standard input and answers with lines that end in "ok ..." or "error ...".
//
//   torvane_headless --user-folder DIR [--program-folder DIR] [--name NAME]
//                    [--peer "ADDRESS PORT"]... [--hobby A,B,C] [--max-return N]
//                    [--probe] [--download-slots N] [--private-keys FILE]
//                    [--commands PATH] [--auth ADDRESS:PORT --auth-account FILE [--auth-interval SECONDS]]
//                    [--net-protocol 4|6|first-run] [--accept-peer-type 0|1|first-run]
//   --net-protocol is the address family (4 unless given), --accept-peer-type
//   the network kind (1, local, unless given); "first-run" keeps what the
//   first run of the data folder chose for the machine.
//   --auth puts the client in private mode; FILE holds the account's user
//   name and password on two lines (never on the command line). --private-keys
//   puts it in private mode with the values a login gives derived from a
//   network key file, without an authentication server.
// Commands come from standard input, or from PATH (a named pipe the caller
// writes into) once "ready" is printed:
//   start | stop | quit
//   share PATH                 hash a file and share it ("ok <link>")
//   share-jfile PATH           share a file as a Jfile ("ok <Jfile link>")
//   generate COUNT PREFIX      share COUNT made-up records (once started)
//   nodes                      "node <name>" per logged-in node, "ok <count>"
//   wait-nodes COUNT SECONDS   until that many nodes are logged in
//   search TEXT                the key-word search ("ok sent <nodes>")
//   key SIZE KEY               the key search
//   search-timed TEXT QUIET_MS clears the results, searches and waits until no
//                              answer came for QUIET_MS: "ok answers <n> sent
//                              <nodes> first_ms <t> last_ms <t> rss_kb <kb>"
//   list                       "result <i>|<type>|<size>|<hits>|<name>|<link>"
//   clear                      empties the results
//   download LINK              queues a download task
//   take INDEX...              the search results of those rows become tasks
//   tasks                      "task <i>|<state>|<paused>|<percent>|<slot>|<name>|<last error>[ figures]",
//                              "ok <count>"
//   task VERB INDEX [TEXT]     VERB: start stop remove delete detail verify number
//   wait-task INDEX STATE SECONDS   until the task has that state; fails once the
//                              task has not moved (state, stage, bytes taken)
//                              for SECONDS; says "progress ..." as it moves
//   autoshare PATH SECONDS     the auto-share file ("ok <link>")
//   uploads                    "upload <slot>|<busy>|<sent bytes>|<name>" per upload slot (the
//                              auto-share slot last), "ok <count>"
//   log                        "log <line>" for every new log line
//   addpeer ADDRESS [PORT]     the node becomes a peer of the core
//   addbroadcast ADDRESS [COUNT]  a probe range (without COUNT: the whole /24)
//   clock-advance SECONDS      moves the transfer part's clock ahead
//   tick-advance MILLISECONDS  moves the millisecond tick ahead (the login thread's timers)
//   --private-keys FILE        private mode, logged in with that key file's network keys
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TorvaneP2p/engine/manual_peers.h"
#include "TorvaneP2p/tests/tool/headless_client.h"
#include "TorvaneP2p/transfer/task_commands.h"
#include "base/file_helpers.h"
#include "tests/rig/progress_deadline.h"
#include "platform/clock.h"
#include "platform/library_log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPumpMs = 20;

struct Args {
  std::string commands;
  std::string user_folder;
  std::string program_folder;
  headless::ClientOptions options;
};

int32_t ChoiceArgument(const std::string& text) {
  return text == "first-run" ? headless::ClientOptions::kFirstRunChoice : std::atoi(text.c_str());
}

bool ParseArgs(int argc, char** argv, Args* a) {
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    const bool has_value = i + 1 < argc;
    if (s == "--user-folder" && has_value) {
      a->user_folder = argv[++i];
    } else if (s == "--program-folder" && has_value) {
      a->program_folder = argv[++i];
    } else if (s == "--name" && has_value) {
      a->options.user_name = argv[++i];
    } else if (s == "--peer" && has_value) {
      a->options.peers.emplace_back(argv[++i]);
    } else if (s == "--hobby" && has_value) {
      unsigned h[3] = {};
      if (std::sscanf(argv[++i], "%u,%u,%u", &h[0], &h[1], &h[2]) != 3) return false;
      for (int k = 0; k < 3; ++k) a->options.hobby[static_cast<size_t>(k)] = static_cast<uint8_t>(h[k]);
    } else if (s == "--max-return" && has_value) {
      a->options.search_max_return = std::atoi(argv[++i]);
    } else if (s == "--commands" && has_value) {
      a->commands = argv[++i];
    } else if (s == "--download-slots" && has_value) {
      a->options.download_slots = std::atoi(argv[++i]);
    } else if (s == "--private-keys" && has_value) {
      a->options.private_key_file = argv[++i];
    } else if (s == "--auth" && has_value) {
      const std::string server = argv[++i];
      const size_t colon = server.rfind(':');
      if (colon == std::string::npos) return false;
      a->options.private_mode = true;
      a->options.auth_host = server.substr(0, colon);
      a->options.auth_port = static_cast<uint16_t>(std::atoi(server.c_str() + colon + 1));
    } else if (s == "--auth-account" && has_value) {
      std::ifstream account(argv[++i]);
      if (!std::getline(account, a->options.auth_user) || !std::getline(account, a->options.auth_password))
        return false;
    } else if (s == "--auth-interval" && has_value) {
      a->options.auth_report_interval = std::atoi(argv[++i]);
    } else if (s == "--net-protocol" && has_value) {
      a->options.net_protocol = ChoiceArgument(argv[++i]);
    } else if (s == "--accept-peer-type" && has_value) {
      a->options.accept_peer_type = ChoiceArgument(argv[++i]);
    } else if (s == "--probe") {
      a->options.probe_local_network = true;
    } else {
      return false;
    }
  }
  if (a->program_folder.empty()) GetProgramDirectory(a->program_folder);
  if (!a->program_folder.empty() && a->program_folder.back() != '/') a->program_folder += '/';
  return !a->user_folder.empty();
}

void Say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The libraries' notices still go to standard error; the last one this
// thread raised is kept, so that a command that failed in a library call
// (a share whose hash file could not be written) says why on its own line.
thread_local std::string t_last_notice;

void PrintAndKeepNotice(const char* line) {
  std::fprintf(stderr, "%s\n", line);
  t_last_notice = line;
}

// "error cannot share PATH", with the notice the failed share raised.
std::string CannotShare(const std::string& path) {
  std::string line = "error cannot share " + path;
  if (!t_last_notice.empty()) line += " (" + t_last_notice + ")";
  return line;
}

class Host {
 public:
  explicit Host(const Args& args) : client_(args.user_folder, args.program_folder), options_(args.options) {}

  bool Prepare() { return client_.Prepare(options_); }
  // ": <the client's last log line>" (the reason of a failed Prepare), or
  // nothing.
  std::string LastLogLine() {
    const std::vector<std::string>& lines = client_.state().log.Lines();
    return lines.empty() ? std::string() : ": " + lines.back();
  }

  // Keeps the window's part going; collects log lines for "log".
  void Pump() {
    for (std::string& line : client_.Pump()) pending_log_.push_back(std::move(line));
  }

  // One command; false for "quit".
  bool Run(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    if (verb == "quit") {
      client_.Stop();
      Say("ok bye");
      return false;
    }
    if (verb == "start") {
      Say(client_.Start() ? "ok started" : "error start failed");
    } else if (verb == "stop") {
      client_.Stop();
      Say("ok stopped");
    } else if (verb == "share") {
      t_last_notice.clear();
      const std::string link = client_.ShareFile(rest);
      Say(link.empty() ? CannotShare(rest) : "ok " + link);
    } else if (verb == "share-jfile") {
      t_last_notice.clear();
      const std::string link = client_.ShareJfile(rest);
      Say(link.empty() ? CannotShare(rest) : "ok " + link);
    } else if (verb == "generate") {
      Generate(rest);
    } else if (verb == "nodes") {
      const std::vector<std::string> names = client_.NodeNames();
      for (const std::string& name : names) Say("node " + name);
      Say("ok " + std::to_string(names.size()));
    } else if (verb == "wait-nodes") {
      WaitNodes(rest);
    } else if (verb == "search") {
      Say("ok sent " + std::to_string(client_.state().OnSearch(rest)));
    } else if (verb == "key") {
      KeySearch(rest);
    } else if (verb == "search-timed") {
      SearchTimed(rest);
    } else if (verb == "list") {
      List();
    } else if (verb == "clear") {
      client_.state().results.Clear();
      Say("ok");
    } else if (verb == "download") {
      std::string why;
      if (!client_.QueueDownload(rest, &why))
        Say("error " + why);
      else
        Say(why.empty() ? "ok queued" : "warning queued, not saved: " + why);
    } else if (verb == "take") {
      Take(rest);
    } else if (verb == "tasks") {
      Tasks();
    } else if (verb == "task") {
      TaskCommand(rest);
    } else if (verb == "wait-task") {
      WaitTask(rest);
    } else if (verb == "autoshare") {
      AutoShare(rest);
    } else if (verb == "uploads") {
      Uploads();
    } else if (verb == "auth") {
      KX_TorvaneAuth& auth = client_.auth();
      Say("ok state " + std::to_string(auth.GetState()) + " running " + std::to_string(auth.ThreadRunning() ? 1 : 0));
    } else if (verb == "watch") {
      // The window timer's minute step, now.
      client_.state().WatchPrivateMode();
      Pump();
      Say("ok lost " + std::to_string(client_.state().authorization_lost_minutes));
    } else if (verb == "tick-advance") {
      TestClock::Advance(std::atoll(rest.c_str()));
      Say("ok");
    } else if (verb == "started") {
      Pump();
      Say(client_.Started() ? "ok 1" : "ok 0");
    } else if (verb == "log") {
      Pump();
      for (const std::string& l : pending_log_) Say("log " + l);
      pending_log_.clear();
      Say("ok");
    } else if (verb == "addpeer" || verb == "addbroadcast") {
      AddByHand(verb, rest);
    } else if (verb == "clock-advance") {
      client_.AdvanceClock(std::atoll(rest.c_str()));
      Say("ok");
    } else if (!verb.empty()) {
      Say("error unknown command " + verb);
    }
    return true;
  }

 private:
  void Generate(const std::string& rest) {
    std::istringstream in(rest);
    size_t count = 0;
    std::string prefix;
    if (!(in >> count >> prefix) || !client_.Started()) return Say("error generate COUNT PREFIX, once started");
    client_.GenerateShares(count, prefix);
    Say("ok");
  }

  void WaitNodes(const std::string& rest) {
    size_t count = 0;
    int seconds = 0;
    std::istringstream in(rest);
    if (!(in >> count >> seconds)) return Say("error wait-nodes COUNT SECONDS");
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    size_t have = 0;
    while ((have = client_.NodeNames().size()) < count && Clock::now() < end) {
      Pump();
      usleep(50'000);
    }
    Say(have >= count ? "ok " + std::to_string(have) : "error " + std::to_string(have) + " nodes");
  }

  void KeySearch(const std::string& rest) {
    std::istringstream in(rest);
    int64_t size = 0;
    std::string key;
    if (!(in >> size >> key)) return Say("error key SIZE KEY");
    Say("ok sent " + std::to_string(client_.state().OnKeySearch(key, size, 0)));
  }

  void SearchTimed(const std::string& rest) {
    std::istringstream in(rest);
    std::string text;
    int quiet_ms = 0;
    if (!(in >> text >> quiet_ms)) return Say("error search-timed TEXT QUIET_MS");
    SearchResultList& results = client_.state().results;
    results.Clear();
    const Clock::time_point begin = Clock::now();
    const int sent = client_.state().OnSearch(text);
    size_t seen = 0;
    Clock::time_point first = begin, last = begin;
    for (;;) {
      const size_t now_seen = results.Size();
      const Clock::time_point now = Clock::now();
      if (now_seen != seen) {
        if (seen == 0) first = now;
        seen = now_seen;
        last = now;
      } else if (now - last > std::chrono::milliseconds(quiet_ms)) {
        break;
      }
      Pump();
      usleep(1000);
    }
    auto ms = [&](Clock::time_point t) {
      return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(t - begin).count() / 1000.0);
    };
    Say("ok answers " + std::to_string(seen) + " sent " + std::to_string(sent) + " first_ms " + ms(first) +
        " last_ms " + ms(last) + " rss_kb " + std::to_string(headless::ResidentKb()));
  }

  void List() {
    const std::vector<KX_TorvaneUnionResClass> all = client_.state().results.CopyFrom(0);
    for (size_t i = 0; i < all.size(); ++i) {
      const KX_TorvaneUnionResClass& r = all[i];
      Say("result " + std::to_string(i) + "|" + std::to_string(r.type) + "|" + std::to_string(r.size) + "|" +
          std::to_string(r.node_attribute) + "|" + r.name + "|" + r.link);
    }
    Say("ok " + std::to_string(all.size()));
  }

  void Take(const std::string& rest) {
    std::istringstream in(rest);
    std::vector<int> rows;
    for (int row = 0; in >> row;) rows.push_back(row);
    DownloadOptions options;
    options.folder = client_.state().DataPath("download/");
    Say("ok added " + std::to_string(AddTasksFromResults(client_.state(), rows, options)));
  }

  void Tasks() {
    TorvaneClientState& st = client_.state();
    std::vector<KX_TorvaneUnionTaskClass> tasks;
    {
      KX_LockGuard guard(st.tasks.lock);
      tasks = st.tasks.items;
    }
    for (size_t i = 0; i < tasks.size(); ++i) {
      const KX_TorvaneUnionTaskClass& t = tasks[i];
      float percent = 0;
      std::string figures;
      if (t.slot >= 0 && static_cast<size_t>(t.slot) < client_.transfers().DownloadSlotCount()) {
        const TaskSlotContext& slot = client_.transfers().DownloadSlot(static_cast<size_t>(t.slot));
        percent = slot.percent.load();
        figures = " stage " + std::to_string(slot.stage.load()) + " seeds " + std::to_string(slot.seeds.load()) +
                  " channels " + std::to_string(slot.channels.load());
      }
      Say("task " + std::to_string(i) + "|" + std::to_string(t.state) + "|" + std::to_string(t.paused) + "|" +
          std::to_string(static_cast<int>(percent)) + "|" + std::to_string(t.slot) + "|" + t.name + "|" +
          t.last_error + figures);
    }
    Say("ok " + std::to_string(tasks.size()));
  }

  void TaskCommand(const std::string& rest) {
    std::istringstream in(rest);
    std::string verb;
    int row = -1;
    if (!(in >> verb >> row)) return Say("error task VERB INDEX");
    std::string text;
    std::getline(in, text);
    TorvaneClientState& st = client_.state();
    const std::vector<int> rows = {row};
    if (verb == "start") {
      StartTasks(st, rows);
      Say("ok");
    } else if (verb == "stop") {
      Say(StopTask(st, client_.transfers(), rows) ? "ok" : "error not running");
    } else if (verb == "remove" || verb == "delete") {
      Say("ok removed " + std::to_string(RemoveTasks(st, rows, verb == "delete")));
    } else if (verb == "detail" || verb == "verify") {
      std::string shown = verb == "detail" ? TaskDetail(st, row) : VerifyTask(st, row);
      for (char& c : shown)
        if (c == '\r' || c == '\n') c = '|';
      Say("ok " + shown);
    } else if (verb == "number") {
      SetTaskNumber(st, rows, text);
      Say("ok");
    } else {
      Say("error unknown task command " + verb);
    }
  }

  // The task's state, its slot's stage and the bytes it has taken: what
  // moves while a task gets on.
  struct TaskMark {
    int state = -1;
    int32_t stage = -1;
    int64_t downloaded = 0;
    bool operator==(const TaskMark&) const = default;
  };
  TaskMark MarkOfTask(size_t row) {
    TaskMark mark;
    int slot = -1;
    {
      KX_LockGuard guard(client_.state().tasks.lock);
      const auto& items = client_.state().tasks.items;
      if (row >= items.size()) return mark;
      mark.state = items[row].state;
      slot = items[row].slot;
    }
    if (slot >= 0 && static_cast<size_t>(slot) < client_.transfers().DownloadSlotCount()) {
      const TaskSlotContext& context = client_.transfers().DownloadSlot(static_cast<size_t>(slot));
      mark.stage = context.stage.load();
      mark.downloaded = context.downloaded.load();
    }
    return mark;
  }

  // Waits for the state as long as the task moves; a "progress" line at
  // most every second tells the caller that it still does.
  void WaitTask(const std::string& rest) {
    std::istringstream in(rest);
    size_t row = 0;
    int wanted = 0, seconds = 0;
    if (!(in >> row >> wanted >> seconds)) return Say("error wait-task INDEX STATE STALL_SECONDS");
    TaskMark mark = MarkOfTask(row);
    rig::ProgressDeadline<TaskMark> deadline(std::chrono::seconds(seconds), mark);
    Clock::time_point told = Clock::now();
    TaskMark last_told = mark;
    while (mark.state != wanted && deadline.Moving(mark)) {
      if (!(mark == last_told) && Clock::now() - told >= std::chrono::seconds(1)) {
        Say("progress " + std::to_string(mark.state) + " " + std::to_string(mark.stage) + " " +
            std::to_string(mark.downloaded));
        told = Clock::now();
        last_told = mark;
      }
      Pump();
      usleep(50'000);
      mark = MarkOfTask(row);
    }
    Say(mark.state == wanted ? "ok" : "error state " + std::to_string(mark.state) + " still for " +
                                          std::to_string(seconds) + " s");
  }

  void Uploads() {
    TorvaneTransfers& t = client_.transfers();
    for (size_t i = 0; i < t.UploadSlotCount(); ++i) {
      TaskSlotContext& slot = t.UploadSlot(i);
      std::string name;
      {
        KX_LockGuard guard(slot.lock);
        name = slot.share.name;
      }
      Say("upload " + std::to_string(i) + "|" + std::to_string(slot.busy.load()) + "|" +
          std::to_string(slot.uploaded.load()) + "|" + name);
    }
    Say("ok " + std::to_string(t.UploadSlotCount()));
  }

  void AddByHand(const std::string& verb, const std::string& rest) {
    std::istringstream in(rest);
    std::string address, number;
    if (!(in >> address)) return Say("error " + verb + " ADDRESS [NUMBER]");
    in >> number;
    TorvaneClientState& st = client_.state();
    const bool taken = verb == "addpeer" ? AddPeerByHand(st, address, number)
                                         : AddBroadcastByHand(st, address, number, number.empty());
    Say(taken ? "ok" : "error not taken");
  }

  void AutoShare(const std::string& rest) {
    // The path may hold blanks: the seconds are the last word.
    const size_t blank = rest.rfind(' ');
    if (blank == std::string::npos || blank == 0) return Say("error autoshare PATH SECONDS");
    const std::string path = rest.substr(0, blank);
    const int64_t seconds = std::atoll(rest.c_str() + blank + 1);
    t_last_notice.clear();
    const std::string link = client_.ChooseAutoShare(path, seconds);
    Say(link.empty() ? CannotShare(path) : "ok " + link);
  }

  headless::HeadlessClient client_;
  headless::ClientOptions options_;
  std::vector<std::string> pending_log_;
};

}  // namespace

int main(int argc, char** argv) {
  // Test networks have no gateway to map ports on. The libraries read the
  // switch from the environment (they hold their own copy of the UPnP code).
  setenv("TORVANE_UPNP_DISCOVERY", "0", 1);
  SetLibraryLogSink(PrintAndKeepNotice);
  Args args;
  if (!ParseArgs(argc, argv, &args)) {
    std::fprintf(stderr, "usage: torvane_headless --user-folder DIR [--program-folder DIR] [--name NAME] "
                         "[--peer \"ADDRESS PORT\"]... [--hobby A,B,C] [--max-return N] [--probe] [--private-keys FILE] "
                         "[--commands PATH] [--auth ADDRESS:PORT --auth-account FILE [--auth-interval SECONDS]]\n");
    return 2;
  }
  Host host(args);
  if (!host.Prepare()) {
    Say("error the data folder could not be prepared" + host.LastLogLine());
    return 1;
  }
  Say("ready");
  int input_fd = STDIN_FILENO;
  if (!args.commands.empty() && (input_fd = open(args.commands.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    Say("error cannot open " + args.commands);
    return 1;
  }
  // Lines are cut from what read() gives, so that no line waits in a
  // buffer that poll() does not see.
  std::string buffered;
  pollfd input{input_fd, POLLIN, 0};
  for (;;) {
    host.Pump();
    if (poll(&input, 1, kPumpMs) <= 0) continue;
    char chunk[4096];
    const ssize_t got = read(input_fd, chunk, sizeof chunk);
    if (got <= 0) break;
    buffered.append(chunk, static_cast<size_t>(got));
    for (size_t end; (end = buffered.find('\n')) != std::string::npos;) {
      std::string line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!host.Run(line)) return 0;
    }
  }
  host.Run("quit");
  return 0;
}
