// The product exchange's client: asks for the product's update, keeps the
// sub-product list of the first answer (a name that could lead out of its
// folder is shown and dropped, see download_name.h), then asks for each
// listed sub-product in turn; every answer may announce a file streamed right
// behind it. Receives 64240 bytes at a time in file mode, else 4096.
#pragma once

#include <cstdint>
#include <string>

#include "update/update_network.h"

namespace update {

class CProductNetwork : public CUpdateNetwork {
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
  void HandleProductInfo(std::span<const std::uint8_t> payload);
  CProductNetworkEvent* Owner() const { return static_cast<CProductNetworkEvent*>(m_pEvent); }

  std::u16string m_szProjectName;
  bool m_bListReceived = false;
  wire::ProductInfoAns m_ProductList;
  wire::ProductInfoAns m_LastInfo;
  int m_nNextIndex = 0;
  int m_nSubCount = 0;
};

}  // namespace update
