/* A host program in C over the two libraries' public interfaces only. Two
 * copies run on two machines (or network namespaces) and talk through a
 * shared work folder:
 *
 *   torvane_c_host fetch <work> <peer address>
 *   torvane_c_host seed  <work> <peer address>
 *   torvane_c_host nimb  <work> <serving node> <command port> <size> <word 1> <word 2> <name>
 *
 * Both start an overlay core; the fetching side takes the seeding side for
 * a peer, the cores find each other, both hosts log in and the fetching
 * side sends a message packet. The seeding side then shares <work>/seed/
 * data.bin with a transfer core, the fetching side downloads it into
 * <work>/fetch/ and reads it once more through the mini FTP daemon. The
 * third form turns a serving node's short link into the file's hashes,
 * asks the node for the file and downloads it into <work>/nimb/. Each
 * side prints its diagnostics texts between "--- name" and "---" lines and exits 0
 * when every step worked. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "torvane_core.h"
#include "ztp2p.h"

enum { kWaitSeconds = 60, kPathBytes = 1024, kLinkBytes = 700, kMaxSlots = 64 };
static const uint16_t kCorePort = 65108;
static const uint16_t kFtpControlPort = 2121;
static const uint16_t kFtpDataPortBase = 30000;

static char g_work[kPathBytes];

static void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stdout, "FAILED: ");
  vfprintf(stdout, format, args);
  fprintf(stdout, "\n");
  va_end(args);
  fflush(stdout);
  exit(1);
}

static void SleepMs(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static void WorkPath(char* out, const char* name) { snprintf(out, kPathBytes, "%.700s/%.300s", g_work, name); }

static int FileExists(const char* name) {
  char path[kPathBytes];
  struct stat info;
  WorkPath(path, name);
  return stat(path, &info) == 0;
}

/* Writes a small text file so that the other side sees it whole. */
static void PublishText(const char* name, const char* text) {
  char path[kPathBytes], temp[kPathBytes + 8];
  WorkPath(path, name);
  snprintf(temp, sizeof temp, "%s.tmp", path);
  FILE* f = fopen(temp, "w");
  if (f == NULL || fputs(text, f) < 0 || fclose(f) != 0 || rename(temp, path) != 0) Fail("cannot publish %s", name);
}

static int ReadText(const char* name, char* out, size_t size) {
  char path[kPathBytes];
  WorkPath(path, name);
  FILE* f = fopen(path, "r");
  if (f == NULL) return 0;
  size_t n = fread(out, 1, size - 1, f);
  fclose(f);
  out[n] = '\0';
  return 1;
}

static void WaitForFile(const char* name) {
  for (int i = 0; i < kWaitSeconds * 10; ++i) {
    if (FileExists(name)) return;
    SleepMs(100);
  }
  Fail("the other side never wrote %s", name);
}

static void Section(const char* name, const char* text) {
  printf("--- %s\n%s", name, text);
  if (text[0] != '\0' && text[strlen(text) - 1] != '\n') printf("\n");
  printf("---\n");
  fflush(stdout);
}

/* ---- overlay core ---- */

static KXNcNetCore* StartOverlayCore(const char* side) {
  char ini[kPathBytes], name[64], error[64] = "";
  snprintf(name, sizeof name, "%s/core.ini", side);
  WorkPath(ini, name);
  FILE* f = fopen(ini, "w");
  if (f == NULL) Fail("cannot write %s", ini);
  fputs("[Torvane_p2p_program]\nAcceptPeerType=1\nMaxPortChannel=16\nMaxPasvChannel=16\nMaxMsgPacketNum=512\n", f);
  fclose(f);
  KXNcNetCore* core = TorvaneCore_NewCore();
  if (core == NULL) Fail("no core");
  TorvaneCore_SetPrivateModeAndKey(core, 0, 0);
  if (!TorvaneCore_Start(core, g_work, ini, NULL, NULL, NULL, NULL, error, 0)) Fail("core start: %s", error);
  printf("core started, port %d, version %d\n", TorvaneCore_ExtTryGetCoreDefaultPort(core),
         TorvaneCore_GetCurrentVersion());
  return core;
}

/* Takes packets until one of `type` arrives; its payload goes to `payload`. */
static int AwaitPacket(KXNcNetCore* core, uint8_t type, uint8_t* payload, uint16_t* length, CorePacketInfo* info) {
  for (int i = 0; i < kWaitSeconds * 100; ++i) {
    uint16_t capacity = *length;
    uint16_t got = capacity;
    while (TorvaneCore_ExtTryGetNewPacket(core, payload, &got, info)) {
      if (info->packet_type == type) {
        *length = got;
        return 1;
      }
      got = capacity;
    }
    SleepMs(10);
  }
  return 0;
}

static void DumpCore(KXNcNetCore* core, const char* side) {
  char line[1000], path[kPathBytes], name[64];
  TorvaneCore_GetThreadsDebugInfo(core, line);
  Section("core threads", line);
  snprintf(name, sizeof name, "%s/sessions.txt", side);
  WorkPath(path, name);
  TorvaneCore_DumpSessions(core, path, 1);
  uint16_t port = 0;
  int32_t protocol = 0, nodes = 0, max_port = 0, accept = 0, private_mode = 0, pasv = 0, zero = 0;
  uint64_t down = 0, up = 0, fourth = 0, second = 0;
  int64_t port_connections = 0, pasv_connections = 0;
  if (!TorvaneCore_ExtTryGetRunningParameters(core, &port, &protocol, &nodes, &max_port, &accept, &private_mode, &pasv,
                                              &zero, &down, &up, &fourth, &second, &port_connections,
                                              &pasv_connections))
    Fail("no running parameters");
  snprintf(line, sizeof line,
           "port=%u protocol=%d nodes=%d max port=%d accept=%d private=%d pasv=%d zero=%d totals=%llu %llu %llu "
           "%llu connections=%lld %lld\n",
           (unsigned)port, protocol, nodes, max_port, accept, private_mode, pasv, zero, (unsigned long long)down,
           (unsigned long long)up, (unsigned long long)fourth, (unsigned long long)second,
           (long long)port_connections, (long long)pasv_connections);
  Section("core parameters", line);
}

/* The fetching side opens the session, logs in first and sends a message. */
static void FetchSideSession(KXNcNetCore* core, uint32_t peer) {
  if (!TorvaneCore_ExtAppendIPV4PeerToList(core, peer, kCorePort, 1, 1, 0)) Fail("peer refused");
  int32_t slot = -1, session = 0;
  uint16_t check = 0;
  for (int i = 0; i < kWaitSeconds * 100 && slot < 0; ++i) {
    for (int32_t s = 0; s < TorvaneCore_ExtGetMaxPortChannelNum(core) && s < kMaxSlots; ++s)
      if (TorvaneCore_ExtTryGetPortChannelLoginState(core, s, &session, &check) == 0) slot = s;
    if (slot < 0) SleepMs(10);
  }
  if (slot < 0) Fail("the cores never found each other");
  printf("session open on port slot %d\n", slot);
  const char login[] = "LOGIN fetch";
  if (!TorvaneCore_ExtTrySendLoginMsgWithAck(core, slot, 1, session, check, (const uint8_t*)login, sizeof login - 1))
    Fail("login message refused");
  uint8_t payload[1500];
  uint16_t length = sizeof payload;
  CorePacketInfo info;
  if (!AwaitPacket(core, 16, payload, &length, &info)) Fail("no login answer");
  if (!TorvaneCore_ExtTrySetChannelLoginStatusOK(core, slot, 1, session, check)) Fail("login OK refused");
  int32_t remote = -1, id = 0;
  uint16_t word = 0;
  uint8_t in_use = 0;
  if (!TorvaneCore_ExtTryGetChannelPara(core, slot, 1, &remote, &id, &word, &in_use) || !in_use) Fail("no para");
  const char message[] = "hello from the C host";
  int sent = 0;
  for (int i = 0; i < 50 && !sent; ++i) {
    sent = TorvaneCore_ExtSendMsgByDetail(core, (const uint8_t*)message, sizeof message - 1, slot, 1, check, session,
                                          remote, 1000);
    if (!sent) SleepMs(100);
  }
  if (!sent) Fail("message not sent");
  printf("message sent, active nodes %d\n", TorvaneCore_ExtGetActiveNodeNum(core));
}

/* The seeding side answers the login and takes the message. */
static void SeedSideSession(KXNcNetCore* core) {
  uint8_t payload[1500];
  uint16_t length = sizeof payload;
  CorePacketInfo info;
  if (!AwaitPacket(core, 16, payload, &length, &info)) Fail("no login from the fetching side");
  const char login[] = "LOGIN seed";
  if (!TorvaneCore_ExtTrySendLoginMsgWithAck(core, info.local_index, 0, info.session_id, info.check_word,
                                             (const uint8_t*)login, sizeof login - 1))
    Fail("login answer refused");
  if (!TorvaneCore_ExtTrySetChannelLoginStatusOK(core, info.local_index, 0, info.session_id, info.check_word))
    Fail("login OK refused");
  length = sizeof payload;
  if (!AwaitPacket(core, 23, payload, &length, &info)) Fail("no message packet");
  printf("message received: %.*s\n", (int)length, (const char*)payload);
  fflush(stdout);
}

/* ---- transfer ---- */

static ZtCoreHandle* StartTransferCore(const char* link, const char* folder, uint8_t seed) {
  ZtCoreHandle* core = TZT2_CreateP2PCore();
  if (core == NULL) Fail("no transfer core");
  if (!TZT2_SetTaskByUrl(core, link, folder, seed)) Fail("task refused");
  TZT2_SetParaForSocket(core, 0, 0, 0, 48, 40, 40, 200, 800, 0, 0, 0, 1, 0, 1, 1);
  TZT2_SetParaForChannel(core, 12, 10, 3, 0, 18, 12);
  TZT2_SetDownTaskAutoRename(core, 1);
  int32_t status = 0;
  if (!TZT2_TryStartCore(core, &status)) Fail("transfer core start: status %d", status);
  return core;
}

static void DumpTransfer(ZtCoreHandle* core) {
  char text[1024];
  TZT2_DumpLibRunUnicode(core, text);
  Section("transfer state", text);
  uint16_t total = (uint16_t)(TZT2_GetMaxPortSessionNum(core) + TZT2_GetMaxPasvSessionNum(core) +
                              TZT2_GetMaxExtSessionNum(core));
  char channel[400] = "";
  for (uint16_t i = 0; i < total && channel[0] == '\0'; ++i) TZT2_TryDumpChannelByNum(core, i, channel);
  Section("transfer channel", channel);
  TZT2_GetTaskSettingInfo(core, text);
  Section("transfer task", text);
}

/* ---- mini FTP client ---- */

static int Connect127(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || connect(s, (struct sockaddr*)&a, sizeof a) != 0) Fail("no FTP connection to %u", (unsigned)port);
  return s;
}

/* One reply line of the control connection. */
static void FtpLine(int s, char* out, size_t size) {
  size_t n = 0;
  char c;
  while (n + 1 < size && recv(s, &c, 1, 0) == 1) {
    if (c == '\n') break;
    if (c != '\r') out[n++] = c;
  }
  out[n] = '\0';
}

static void FtpCommand(int s, const char* line, char* reply, size_t size) {
  char text[600];
  snprintf(text, sizeof text, "%s\r\n", line);
  if (send(s, text, strlen(text), 0) != (ssize_t)strlen(text)) Fail("FTP send");
  FtpLine(s, reply, size);
}

static void FetchThroughFtp(ZtCoreHandle* core, const char* copy_path) {
  ZtFtpHandle* ftp = TZT2_CreateMiniFtpCore();
  int32_t status = 0;
  if (!TZT2_SetParaForMiniFtp(ftp, core, kFtpControlPort, kFtpDataPortBase, 1, "user", "secret", NULL))
    Fail("FTP parameters refused");
  if (!TZT2_StartMiniFtp(ftp, &status)) Fail("FTP start: %d", status);
  char name[512], address[16], reply[600], command[600];
  uint16_t port = 0;
  TZT2_GetMiniFtpAddrAndPort(ftp, address, &port);
  printf("mini FTP on %s:%u\n", address, (unsigned)port);
  int control = Connect127(port);
  FtpLine(control, reply, sizeof reply);
  FtpCommand(control, "USER user", reply, sizeof reply);
  FtpCommand(control, "PASS secret", reply, sizeof reply);
  if (strncmp(reply, "230", 3) != 0) Fail("FTP login: %s", reply);
  FtpCommand(control, "TYPE I", reply, sizeof reply);
  FtpCommand(control, "PASV", reply, sizeof reply);
  unsigned h[6];
  const char* open = strchr(reply, '(');
  if (open == NULL || sscanf(open, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5]) != 6)
    Fail("FTP PASV: %s", reply);
  int data = Connect127((uint16_t)(h[4] * 256 + h[5]));
  TZT2_GetMiniFtpFilename(ftp, name);
  snprintf(command, sizeof command, "RETR %s", name);
  FtpCommand(control, command, reply, sizeof reply);
  if (strncmp(reply, "150", 3) != 0) Fail("FTP RETR: %s", reply);
  FILE* out = fopen(copy_path, "wb");
  char buffer[65536];
  ssize_t n;
  while ((n = recv(data, buffer, sizeof buffer, 0)) > 0) fwrite(buffer, 1, (size_t)n, out);
  fclose(out);
  close(data);
  FtpLine(control, reply, sizeof reply);
  if (strncmp(reply, "226", 3) != 0) Fail("FTP transfer: %s", reply);
  close(control);
  TZT2_StopMiniFtp(ftp);
  TZT2_FreeMiniFtpCore(ftp);
  printf("FTP copy of %s written\n", name);
}

/* ---- the two sides ---- */

static int RunSeed(uint32_t peer) {
  KXNcNetCore* core = StartOverlayCore("seed");
  SeedSideSession(core);

  char path[kPathBytes], windows_path[kPathBytes + 8], folder[kPathBytes], link[kLinkBytes];
  WorkPath(folder, "seed/");
  WorkPath(path, "seed");
  snprintf(windows_path, sizeof windows_path, "%.1000s\\data.bin", path);
  int64_t size = 0;
  uint32_t blocks = 0;
  int32_t progress = 0;
  if (!TZT2_DirectMakeZtFromFile(windows_path, link, &size, &blocks, &progress, NULL, 2, 0)) Fail("no link");
  printf("shared %lld bytes in %u blocks\n", (long long)size, blocks);
  ZtCoreHandle* zt = StartTransferCore(link, folder, 1);
  char port[16];
  snprintf(port, sizeof port, "%u", (unsigned)TZT2_GetSocketPortNum(zt));
  PublishText("link.txt", link);
  PublishText("seed.port", port);
  while (!FileExists("fetched") && TZT2_IsTaskThreadActive(zt)) SleepMs(50);
  if (!FileExists("fetched")) WaitForFile("fetched");
  (void)peer;
  DumpTransfer(zt);
  DumpCore(core, "seed");
  TZT2_TryStopCore(zt);
  TZT2_FreeP2PCore(zt);
  WaitForFile("done");
  TorvaneCore_Stop(core);
  TorvaneCore_FreeCore(core);
  return 0;
}

static int RunFetch(uint32_t peer) {
  KXNcNetCore* core = StartOverlayCore("fetch");
  FetchSideSession(core, peer);

  WaitForFile("seed.port");
  char link[kLinkBytes], port_text[16], folder[kPathBytes], copy[kPathBytes];
  if (!ReadText("link.txt", link, sizeof link) || !ReadText("seed.port", port_text, sizeof port_text))
    Fail("no link");
  WorkPath(folder, "fetch/");
  ZtCoreHandle* zt = StartTransferCore(link, folder, 0);
  if (!TZT2_AppendIpv4Seed(zt, peer, (uint16_t)atoi(port_text))) Fail("seed refused");
  int dumped = 0;
  for (int i = 0; i < kWaitSeconds * 20 && !TZT2_IsTaskFinished(zt); ++i) {
    if (!dumped && TZT2_GetActiveTotalChannelNum(zt) > 0 && TZT2_GetFinishedBlocks(zt) > 0) {
      DumpTransfer(zt);
      dumped = 1;
    }
    SleepMs(50);
  }
  if (!TZT2_IsTaskFinished(zt)) Fail("download not finished: %u of %u blocks", TZT2_GetFinishedBlocks(zt),
                                     TZT2_GetTotalBlocks(zt));
  if (!dumped) DumpTransfer(zt);
  printf("downloaded %u blocks, %u%%\n", TZT2_GetTotalBlocks(zt), TZT2_GetFinishPercentInt(zt));
  WorkPath(copy, "fetch/ftp_copy.bin");
  FetchThroughFtp(zt, copy);
  TZT2_TryStopCore(zt);
  printf("download finish flag %d, renamed %d\n", TZT2_IsDownTaskFinish(zt), TZT2_IsTaskSuccFinishAndAutoRename(zt));
  TZT2_FreeP2PCore(zt);
  PublishText("fetched", "1");

  DumpCore(core, "fetch");
  PublishText("done", "1");
  TorvaneCore_Stop(core);
  TorvaneCore_FreeCore(core);
  return 0;
}

/* A serving node's short link resolved and downloaded through its command
 * port and the transfer core it starts for the file. */
static int RunNimb(const char* host, uint16_t port, int64_t size, uint64_t word1, uint64_t word2, const char* name) {
  ZtHash3 quick, total;
  int64_t size_out = 0;
  int32_t status = TZT2_TranslateSimpleNimbUlr2(host, port, 0, size, word1, word2, name, &quick, &total, &size_out,
                                                NULL, 18);
  printf("short link translated: %d\n", status);
  if (status != 1 || size_out != size) Fail("the serving node did not translate the short link");
  char link[kLinkBytes], folder[kPathBytes];
  if (TZT2_MakeZtlByPara(name, size, 0, &quick, &total, 0, 0, link, 1, 1) <= 0) Fail("no link");
  uint8_t peer[16];
  uint16_t transfer_port = 0;
  status = TZT2_StartNimbDownload2(host, port, 0, size, name, &quick, &total, NULL, peer, &transfer_port, 30);
  printf("download request answered: %d\n", status);
  if (status != 1 || transfer_port == 0) Fail("the serving node started no transfer");
  WorkPath(folder, "nimb/");
  ZtCoreHandle* zt = StartTransferCore(link, folder, 0);
  if (!TZT2_AppendIpv4Seed(zt, TZT2_Ipv4StringToUint(host), transfer_port)) Fail("seed refused");
  for (int i = 0; i < kWaitSeconds * 20 && !TZT2_IsTaskFinished(zt); ++i) SleepMs(50);
  if (!TZT2_IsTaskFinished(zt)) Fail("download from the serving node not finished");
  TZT2_TryStopCore(zt);
  printf("download from the serving node finished: %d\n", TZT2_IsDownTaskFinish(zt));
  TZT2_FreeP2PCore(zt);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s fetch|seed <work folder> <peer IPv4>\n"
                    "       %s nimb <work folder> <serving node> <command port> <size> <word 1> <word 2> <name>\n",
            argv[0], argv[0]);
    return 2;
  }
  snprintf(g_work, sizeof g_work, "%s", argv[2]);
  const uint32_t peer = TZT2_Ipv4StringToUint(argv[3]);  /* the serving node in the third form */
  if (!TZT2_InitFirstForDll()) Fail("socket layer");
  setvbuf(stdout, NULL, _IOLBF, 0);
  int result;
  if (strcmp(argv[1], "nimb") == 0 && argc >= 9)
    result = RunNimb(argv[3], (uint16_t)atoi(argv[4]), strtoll(argv[5], NULL, 10), strtoull(argv[6], NULL, 16),
                     strtoull(argv[7], NULL, 16), argv[8]);
  else if (strcmp(argv[1], "seed") == 0)
    result = RunSeed(peer);
  else
    result = RunFetch(peer);
  TZT2_ClearEndForDll();
  printf("all steps done\n");
  return result;
}
