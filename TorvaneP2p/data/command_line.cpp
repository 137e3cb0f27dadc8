#include "TorvaneP2p/data/command_line.h"

#include <cstdio>
#include <new>
#include <vector>

#include "TorvaneP2p/data/ClientWindowSink.h"
#include "TorvaneP2p/data/utf8_text.h"
#include "Ztp2p/include/ztp2p.h"
#include "transfer_formats/zt_types.h"
#include "base/file_helpers.h"
#include "base/text_numbers.h"

namespace {

constexpr size_t kMinCommandLine = 4;
constexpr size_t kMaxArgumentChars = 3000;
constexpr size_t kMinLinkBytes = 10;
constexpr size_t kMinCheckPathBytes = 6;
constexpr size_t kMaxCheckPathBytes = 1600;
// The largest size the check takes, less one.
constexpr uint64_t kMaxCheckSizeLessOne = 0x1EEFFFFFFFEULL;

constexpr char kHashExt[] = ".zt";

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsScanBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsScanBlank(text.back())) text.remove_suffix(1);
  return text;
}

CommandLineRequest Error(const char* message, bool quit_first = false) {
  return {CommandLineRequest::kError, message, quit_first};
}

CommandLineRequest LinkRequest(std::string_view link) {
  if (!StartsWithNoCase(link, "nimb:") && !StartsWithNoCase(link, "zt:") && !StartsWithNoCase(link, "jfile:")) {
    return Error("Error: unknown url found");
  }
  if (link.size() < kMinLinkBytes) return Error("Error: bad url size found");
  return {CommandLineRequest::kLink, std::string(link), false};
}

CommandLineRequest CheckRequest(std::string_view path) {
  if (path.size() < kMinCheckPathBytes || path.size() > kMaxCheckPathBytes) {
    return Error("Error: parameters or url error", true);
  }
  return {CommandLineRequest::kCheckFile, std::string(path), false};
}

CommandLineRequest RequestFor(std::optional<int64_t> mode, std::string_view argument) {
  if (!mode || argument.empty()) return Error("Error: failed to scan the parameters");
  if (*mode == 1) return LinkRequest(argument);
  if (*mode == 0) return CheckRequest(argument);
  return Error("Error: paramters unknown");
}

}  // namespace

CommandLineRequest ParseCommandLine(std::string_view command_line) {
  std::string_view rest = Trim(command_line);
  if (rest.size() < kMinCommandLine) return {};
  const std::optional<int64_t> mode = ScanSigned(rest);
  while (!rest.empty() && IsScanBlank(rest.front())) rest.remove_prefix(1);
  size_t length = 0;
  while (length < rest.size() && length < kMaxArgumentChars && !IsScanBlank(rest[length])) ++length;
  return RequestFor(mode, rest.substr(0, length));
}

CommandLineRequest ParseProgramArguments(int argc, const char* const* argv) {
  if (argc != 3) {
    std::string line;
    for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
    return ParseCommandLine(line);
  }
  std::string_view mode_text = Trim(argv[1]);
  const std::string_view argument = Trim(argv[2]);
  if (mode_text.size() + 1 + argument.size() < kMinCommandLine) return {};
  std::optional<int64_t> mode = ScanSigned(mode_text);
  if (mode && !Trim(mode_text).empty()) mode.reset();  // "1x" is no mode
  return RequestFor(mode, argument.substr(0, kMaxArgumentChars));
}

std::string CheckFileAgainstHashFile(const std::string& hash_path, ClientWindowSink& sink) {
  if (!FileExistsUtf8(hash_path.c_str())) return "Error: hash file may be not exist yet!";
  if (!ztp2p::EndsWithNoCase(hash_path, kHashExt)) return "Error: bad extend file name , must end with .zt";
  const std::string data_path = hash_path.substr(0, hash_path.size() - (sizeof(kHashExt) - 1));
  if (!FileExistsUtf8(data_path.c_str())) return "Error: object file may not exist!";
  if (!sink.AskOkCancel("Do you want to full check the file,\r\n" + hash_path + "\r\n" +
                        "Warning: the operation may task a long time before done\r\n")) {
    return {};
  }
  uint64_t size = 0;
  if (!GetFileSizeUtf8(data_path.c_str(), &size)) return "Failed to open file, does object file exist?";
  if (size < 1 || size - 1 > kMaxCheckSizeLessOne) return "Bad file size found!";
  const size_t words = size / ztp2p::kZtBlockSize + 2;
  std::vector<uint64_t> stored, computed;
  try {
    stored.assign(words, 0);
  } catch (const std::bad_alloc&) {
    return "Failed to malloc hash memory 0";
  }
  try {
    computed.assign(words, 0);
  } catch (const std::bad_alloc&) {
    return "Failed to malloc hash memory 1";
  }
  ZtHash3 quick{}, total{};
  if (!TZT2_Get3QuickHashFromFile2(data_path.c_str(), &quick)) return "Failed to load quick hash from object file";
  uint8_t size_matched = 0;
  if (!TZT2_DirectLoadAllHashFormHashfile(hash_path.c_str(), static_cast<int64_t>(size), &quick, stored.data(),
                                          static_cast<uint32_t>(words), &total, &size_matched)) {
    return "Failed to load hash data from .zt file";
  }
  uint32_t block_size = 0;
  int64_t bytes_read = 0;
  if (!TZT2_MakeFileCrcHash(data_path.c_str(), computed.data(), static_cast<uint32_t>(words), &block_size,
                            &bytes_read)) {
    return "Failed to load hash data from raw file";
  }
  if (stored == computed && bytes_read == static_cast<int64_t>(size)) {
    return "Success verify the hash and file , all pass!";
  }
  return "Error : compare hash list failed";
}

bool HandleCommandLine(std::string_view command_line, ClientWindowSink& sink) {
  return HandleCommandLine(ParseCommandLine(command_line), sink);
}

bool HandleCommandLine(const CommandLineRequest& request, ClientWindowSink& sink) {
  switch (request.kind) {
    case CommandLineRequest::kNothing:
      return false;
    case CommandLineRequest::kLink:
      sink.SetClipboardText(request.text);
      sink.PostWindowMessage(WM_NEW_TASK_FROM_CLIPBOARD, 0, 0);
      return false;
    case CommandLineRequest::kError:
      if (request.quit_first) sink.PostQuit(kCommandLineQuitDelayMs);
      sink.ShowMessage(request.text);
      if (!request.quit_first) sink.PostQuit(kCommandLineQuitDelayMs);
      return true;
    case CommandLineRequest::kCheckFile: {
      const std::string message = CheckFileAgainstHashFile(request.text, sink);
      if (message.empty()) {
        sink.PostQuit(0);
        return true;
      }
      sink.ShowMessage(message);
      sink.PostQuit(kCommandLineQuitDelayMs);
      return true;
    }
  }
  return false;
}

std::string ProgramUsage() {
  return "usage: TorvaneP2p              the client's window\n"
         "       TorvaneP2p 1 <link>     hands a zt:, nimb: or jfile: link to the running client\n"
         "                               (or opens the client with it)\n"
         "       TorvaneP2p 0 <file>.zt  checks a downloaded file against its hash file\n"
         "       TorvaneP2p --help       this text\n";
}

namespace {

// The first argument the program cannot take, named for the user.
std::string RefusedArgumentText(int argc, const char* const* argv) {
  const std::string mode = argv[1];
  if (mode != "0" && mode != "1") return "unknown argument: " + mode;
  if (argc == 2) return "missing argument after " + mode;
  return "unknown argument: " + std::string(argv[3]);
}

}  // namespace

int CheckProgramArguments(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(ProgramUsage().c_str(), stdout);
      return 0;
    }
  }
  if (argc <= 1) return -1;
  const std::string_view mode = argv[1];
  if (argc == 3 && (mode == "0" || mode == "1")) return -1;
  std::fprintf(stderr, "%s\n%s", RefusedArgumentText(argc, argv).c_str(), ProgramUsage().c_str());
  return 2;
}
