// The private-mode login of the client's start, and what the window thread
// does for it while the client runs: it reports the run's traffic to the authentication client and, once
// a minute, watches the login (a new network key, the permitted flags, and
// the stop of a run whose login is lost).
#include "TorvaneP2p/auth/KX_TorvaneAuth.h"
#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/engine/ClientCore.h"
#include "TorvaneP2p/engine/ClientTransfers.h"

namespace {

constexpr int64_t kLostMinutesLimit = 43200;

// The growth of `counter` over `mark`; the mark follows the counter only
// when it is not below it, so a counter that went back reports nothing until
// it passes the mark again.
uint64_t TakeGrowth(uint64_t counter, uint64_t& mark) {
  if (counter < mark) return 0;
  const uint64_t growth = counter - mark;
  mark = counter;
  return growth;
}

}  // namespace

ClientAuthentication::Result KX_TorvaneAuth::Login(TorvaneClientState& state, PrivateLoginOutcome* outcome,
                                                   std::string* message) {
  const ClientSettings& s = state.client_settings;
  ResetState();
  SetServer(s.Auth_ServiceAddr, s.Auth_ServicePort != 0 ? s.Auth_ServicePort : kDefaultServerPort,
            state.core_settings.NetProtocol == 6, s.Auth_Username, s.Auth_Password);
  if (!Start()) return Result::kCannotStart;
  const bool logged_in = login_waiter ? login_waiter(kStartAllowanceSeconds) : WaitForLogin(kStartAllowanceSeconds);
  if (!logged_in) {
    if (message != nullptr) *message = LastError();
    return Result::kRefused;
  }
  const AuthLoginValues v = Values();
  outcome->network_key = v.network_key;
  outcome->attribute_a = AttributeValue();
  PrivateLoginValues& p = outcome->values;
  p.session_words = v.session_words;
  p.network_key = v.network_key;
  p.value32 = v.returned_value;
  p.value64 = {v.credit, v.limits[0], v.limits[1]};
  p.record_a = v.record_a;
  p.record_b = v.record_b;
  p.user_value = v.user_value;
  return Result::kOk;
}

void TorvaneClientState::ReportTrafficToAuth() {
  if (client_settings.Auth_EnablePrivateMode == 0 || authentication == nullptr) return;
  const uint64_t download = TakeGrowth(downloaded_bytes.load(std::memory_order_relaxed), reported_download);
  const uint64_t upload = TakeGrowth(uploaded_bytes.load(std::memory_order_relaxed), reported_upload);
  // Traffic made while logged out is dropped, never reported later; a
  // keep-alive waiting for its answer does not count as logged out.
  if (authentication->LoggedIn())
    authentication->AddTraffic(static_cast<int64_t>(download), static_cast<int64_t>(upload));
}

void TorvaneClientState::WatchPrivateMode() {
  if (client_settings.Auth_EnablePrivateMode == 0 || authentication == nullptr) return;
  const uint64_t key = authentication->NetworkKey();
  if (core && key != network_key_in_use) {
    core->SetPrivateModeAndKey(true, key);
    network_key_in_use = key;
  }
  if (authentication->HasAttributes()) {
    const int64_t a = authentication->AttributeValue();
    download_permitted = (a % 100) / 10 == 0 ? 1 : 0;
    upload_permitted = (a % 1000) / 100 == 0 ? 1 : 0;
  }
  if (authentication->ThreadRunning() && authentication->LoggedIn()) {
    authorization_lost_minutes = 0;
    return;
  }
  authorization_lost_minutes += 1;
  if (authorization_lost_minutes >= kLostMinutesLimit) {
    AddLogLine("Private torvane authorization timeout , will stop now");
    Sink().PostWindowMessage(WM_STOP_CORE, 0, 0);
  }
  if (!authentication->ThreadRunning()) {
    AddLogLine("Private torvane authorization failed , will stop now");
    Sink().PostWindowMessage(WM_STOP_CORE, 0, 0);
  }
}
