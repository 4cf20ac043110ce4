// The client's packet reassembly and file mode: the server's bytes arrive
// through a socketpair as receives of sizes the input chooses. The first
// byte picks the exchange (even: the updater check, 4096-byte receives;
// odd: the product exchange, 4096 bytes per receive for packets and 64240
// in file mode); the rest is records (fuzz_support.h), one per receive.
// Checks: the file handed over is exactly the announced size, never more.
#include <sys/socket.h>

#include <cstdint>
#include <memory>

#include "fuzz_support.h"
#include "platform/async_socket.h"
#include "platform/event_loop.h"
#include "update/product_network.h"
#include "update/updater_network.h"

using update::CProductNetwork;
using update::CProductNetworkEvent;
using update::CUpdaterNetwork;

namespace {

using platform::EventLoop;

class Owner : public CProductNetworkEvent, public platform::MessageTarget {
 public:
  void OnConnect() override {}
  void OnClose(bool) override { ++closes; }
  void OnFileStart(const char16_t*, std::uint32_t dwSize) override {
    fuzz::Require(!in_file, "a file starts only after the last one ended");
    in_file = true;
    announced = dwSize;
    received = 0;
  }
  void OnFileData(const std::uint8_t* pBuf, int nSize) override {
    fuzz::Require(in_file, "file data only inside a file");
    fuzz::Require(nSize >= 0, "piece size not negative");
    received += static_cast<std::uint64_t>(nSize);
    fuzz::Require(received <= announced, "no more file bytes than announced");
    // Touch every byte so ASan sees a piece that reaches past its buffer.
    for (int i = 0; i < nSize; ++i) checksum += pBuf[i];
  }
  void OnProgress(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                  const char16_t*) override {}
  void OnFileEnd() override {
    fuzz::Require(in_file && received == announced, "a file ends with all its bytes");
    in_file = false;
  }
  void OnProductInfo(const wire::ProductInfoAns&) override {}
  void GetProductVersion(const char16_t*, std::uint32_t* pdwVersion) override { *pdwVersion = 1; }
  void OnMessage(const platform::Message&) override {}

  int closes = 0;
  bool in_file = false;
  std::uint64_t announced = 0;
  std::uint64_t received = 0;
  unsigned checksum = 0;
};

// Puts the fake server's end in place of a connected socket.
template <typename Base>
class FakeConnected : public Base {
 public:
  FakeConnected() : Base(&m_ok, false) {}
  void Attach(std::unique_ptr<platform::AsyncSocket> socket) { this->m_Socket = std::move(socket); }

 private:
  bool m_ok = false;
};

template <typename Network>
void Run(std::span<const std::uint8_t> data) {
  int fds[2];
  fuzz::Require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  platform::UniqueFd server(fds[1]);
  Owner owner;
  auto window = EventLoop::Get().AddTarget(&owner);
  {
    FakeConnected<Network> net;
    fuzz::Require(net.Init(window, &owner), "client bound to the window");
    net.Attach(platform::AsyncSocket::Adopt(platform::UniqueFd(fds[0])));
    if constexpr (std::is_same_v<Network, CProductNetwork>) {
      net.SendProductUpdate(u"Tumbly", u"main", 1);
    } else {
      net.SendUpdaterCheck(1);
    }
    const auto read = platform::MakeSelectLParam(platform::FD_READ, 0);
    for (auto record : fuzz::SplitRecords(data)) {
      if (net.GetSocket() == 0) break;
      if (!record.empty()) {
        ssize_t sent = ::send(server.get(), record.data(), record.size(), MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(record.size())) break;
      }
      // One notification per receive, as the socket layer gives them; a
      // record larger than a receive is taken in several.
      std::uint8_t drain[65536];
      while (::recv(server.get(), drain, sizeof drain, MSG_DONTWAIT) > 0) {
      }
      std::intptr_t result = 0;
      net.OnSocketNotify(window, platform::WM_SOCKET_NOTIFY, net.GetSocket(), read, &result, 0);
    }
    if (net.GetSocket() != 0) {
      std::intptr_t result = 0;
      net.OnSocketNotify(window, platform::WM_SOCKET_NOTIFY, net.GetSocket(),
                         platform::MakeSelectLParam(platform::FD_CLOSE, 0), &result, 0);
    }
  }
  fuzz::Require(owner.closes >= 1, "the owner learns that the exchange ended");
  EventLoop::Get().RemoveTarget(window);
  fuzz::ResetLoop();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    Run<CProductNetwork>(rest);
  } else {
    Run<CUpdaterNetwork>(rest);
  }
  return 0;
}
