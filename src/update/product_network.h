// The product exchange's client: asks for the product's update, keeps the
// sub-product list of the first answer (a name that could lead out of its
// folder is shown and dropped, see download_name.h), then asks for each
// listed sub-product in turn; every answer may announce a file streamed right
// behind it. Receives 64240 bytes at a time in file mode, else 4096.
//
// With UseExtension the client first greets the server (wire/extension.h).
// A server that welcomes it with ranges is asked with range requests, which
// let a download go on from the bytes an earlier try left (the owner's
// GetResumePoint); a server that closes on the greeting is connected to
// again and asked in the plain protocol, byte for byte, for the rest of
// this client's life.
//
// With UseMirrors too, range requests say that the client can fetch over
// HTTP; a file the server answers with mirrors is fetched from them in
// turn (MirrorFetch), each going on from where the last left off, and its
// signature checked by the owner before it counts (OnMirrorFileEnd). When
// no mirror served it, the server is asked again for the rest, without the
// mirrors. Every mirror that fails leaves a line in the log.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "update/mirror_fetch.h"
#include "update/update_network.h"
#include "wire/extension.h"

namespace update {

class CProductNetwork : public CUpdateNetwork, private MirrorFetchSink {
 public:
  static constexpr std::size_t kRecvSize = 4096;
  static constexpr std::size_t kFileRecvSize = 64240;
  static constexpr std::size_t kProjectNameChars = 62;

  // With bStartup the process-wide socket start-up is taken; *pbOk false
  // when that failed (reported).
  CProductNetwork(bool* pbOk, bool bStartup);

  bool Init(WindowHandle hWnd, CProductNetworkEvent* pEvent);

  // US_PRODUCT_UPDATE; both names are required. Until the first answer has
  // arrived the project name is kept for the sub-product requests.
  bool SendProductUpdate(const char16_t* tpProjectName, const char16_t* tpProductName,
                         std::uint32_t dwVersion);
  // Asks for the next listed sub-product, or ends the exchange (closed,
  // OnClose(true)) when there is none.
  void RequestNextProduct();
  // Passes the current file and request counts to OnProgress.
  void ReportProgress();

  // Greet the server at the next connect; off (the default) the client
  // speaks only the plain protocol.
  void UseExtension(bool on) { m_ext = on ? Ext::kUnknown : Ext::kOff; }
  // Offer to fetch from mirrors in range requests (off by default).
  void UseMirrors(bool on) { m_mirrors = on; }
  // Whether the server has welcomed range requests.
  bool ServerHasRanges() const { return m_ext == Ext::kOn; }
  // What the greeting tells the server: the channel wanted and this
  // installation's id (either may be empty: not sent).
  void SetGreeting(std::string channel, std::string installation_id) {
    m_channel = std::move(channel);
    m_installation_id = std::move(installation_id);
  }
  // The channel the server answers this connection from: the welcome's,
  // else (a plain exchange, a server without channels) the live one.
  const std::string& ServedChannel() const { return m_served_channel; }

  bool IsListReceived() const { return m_bListReceived; }
  int GetSubCount() const { return m_nSubCount; }
  int GetNextIndex() const { return m_nNextIndex; }

 private:
  std::size_t RecvSize() const override;
  void Dispatch(std::uint16_t cmd, std::span<const std::uint8_t> payload) override;
  void OnFilePiece() override { ReportProgress(); }
  void OnFileComplete() override { RequestNextProduct(); }
  void ConnectFailed(int error) override;
  void ResetForConnect() override { m_bListReceived = false; }
  bool InterceptConnect() override;
  bool RetryLostConnection(int error) override;
  void HandleWelcome(std::uint16_t cmd, std::span<const std::uint8_t> payload);
  // `range`: the answer was a range's; null for US_PRODUCT_INFO.
  void HandleProductInfo(wire::ProductInfoAns info, const wire::RangeInfo* range);
  // A server without the extension: asked again in the plain protocol.
  void FallBackToPlain();
  CProductNetworkEvent* Owner() const { return static_cast<CProductNetworkEvent*>(m_pEvent); }

  // Mirrors.
  void StartMirrors(const wire::RangeInfo& range, const wire::OptionalField& field);
  void TryNextMirror();
  void LeaveMirrors();
  void OnMirrorData(std::span<const std::uint8_t> bytes) override;
  void OnMirrorEnd(bool ok, const std::string& why) override;
  bool m_mirrors = false;
  wire::MirrorList m_mirror_list;
  std::size_t m_mirror_next = 0;
  std::unique_ptr<MirrorFetch> m_fetch;
  std::uint64_t m_mirror_at = 0;  // the next byte wanted
  bool m_server_gone = false;     // the server closed while the mirrors served
  // Products no mirror could serve in this exchange: asked of the server.
  std::set<std::u16string> m_mirrors_spent;
  struct Request {
    std::u16string project;
    std::u16string product;
    std::uint32_t version = 0;
  } m_request;

  std::u16string m_szProjectName;
  bool m_bListReceived = false;
  wire::ProductInfoAns m_ProductList;
  wire::ProductInfoAns m_LastInfo;
  int m_nNextIndex = 0;
  int m_nSubCount = 0;

  // kUnknown: greet at connect; kGreeting: the hello is out.
  enum class Ext { kOff, kUnknown, kGreeting, kOn, kPlain };
  Ext m_ext = Ext::kOff;
  bool m_welcomed = false;  // by this server, on an earlier connection
  std::string m_channel;
  std::string m_installation_id;
  std::string m_served_channel{wire::kLiveChannel};
  // The range of the file being received: its first byte's offset in the
  // whole file, and the whole file's size (0 outside a range).
  std::uint64_t m_range_offset = 0;
  std::uint64_t m_range_total = 0;
};

}  // namespace update
