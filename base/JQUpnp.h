// One static port mapping on the local network's Internet gateway, through
// UPnP IGD (miniupnpc): the owner fills the settings, calls MapPort, and
// later RemovePortMap or simply destroys the object, which removes it.
//
// Finding the gateway sends an SSDP search to the local network. It can be
// switched off per object (`discovery`) and for the whole process
// (SetDiscoveryAllowed, or TORVANE_UPNP_DISCOVERY=0 in the environment);
// switched off, every mapping attempt fails at once and nothing is sent.
//
// Every call talks to the gateway from the calling thread's network: an
// object is used by the thread that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class JQUpnp {
 public:
  // Result codes kept for the steps that fail without a gateway answer.
  static constexpr int32_t kResultFail = static_cast<int32_t>(0x80004005);
  static constexpr int32_t kResultOutOfMemory = static_cast<int32_t>(0x8007000E);
  // How long the search waits for gateways to answer; a mapping attempt on
  // a network without a gateway fails after about this long.
  static constexpr int kDiscoveryWaitMs = 2000;

  JQUpnp();
  virtual ~JQUpnp();
  JQUpnp(const JQUpnp&) = delete;
  JQUpnp& operator=(const JQUpnp&) = delete;

  static void SetDiscoveryAllowed(bool allowed);
  static bool DiscoveryAllowed();

  // True when the internal port is above 0 and the protocol and the
  // internal client are not empty.
  bool CheckParameters() const;
  // Adds the mapping. `status` is -1 for bad settings, else 0. Every failure
  // after the settings check resets the settings (see RemovePortMap).
  bool AddPortMap(int& status);
  // The gateway's external address, only while a mapping is active on an
  // enabled object; `out` is left as it was otherwise.
  bool GetExternalIpText(std::string& out);
  // The external IPv4 address (host order), read from the gateway when not
  // known yet; 0 when unknown.
  uint32_t GetExternalIpv4();
  // IPv4 form: GetExternalIpv4. IPv6 form: 6 when the external address text
  // is an IPv6 address (then kept in external_ipv6()), else 0.
  uint32_t GetExternalAddress(bool ipv6);
  // True when a mapping is active and an external IPv4 address is known.
  bool MapPort();
  // Removes an active mapping from the gateway; in every case the settings
  // go back to their reset values (ports 0, internal client and external
  // text empty, description "P2P", protocol "TCP"). True when a mapping had
  // been active.
  bool RemovePortMap();

  // Settings the owner fills before mapping.
  bool enabled = true;
  bool discovery = true;  // may this object search the network for a gateway
  int32_t internal_port = 0;
  int32_t external_port = 0;
  std::string internal_client = "0.0.0.0";
  std::string description = "P2P";
  std::string protocol = "TCP";

  bool mapped() const { return mapped_; }
  int32_t last_result() const { return last_result_; }
  // The text of the step AddPortMap attempted last.
  const std::string& message() const { return message_; }
  const std::string& external_text() const { return external_text_; }
  uint32_t external_ipv4() const { return external_ipv4_; }
  const uint8_t* external_ipv6() const { return external_ipv6_; }

 private:
  struct Gateway;

  void SetMessage(const std::string& text);
  bool RemoveFromGateway();

  bool mapped_ = false;
  int32_t last_result_ = 0;
  uint32_t external_ipv4_ = 0;
  uint8_t external_ipv6_[16] = {};
  std::string external_text_;
  std::string message_;
  std::unique_ptr<Gateway> gateway_;  // held while a mapping is active
};
