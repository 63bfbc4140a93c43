#include "simple/simple.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "nat/default_mapping.hpp"
#include "open_port.hpp"

namespace simple {
namespace {

// Hands the first answer from a notice task to the caller; later answers, and answers that
// come after the caller stopped waiting, are dropped without blocking their task.
struct AnswerSlot {
  struct Answer {
    std::string address;
    bool failed = false;
  };

  void Offer(Answer answer) {
    {
      std::lock_guard lock(mutex);
      if (value || closed) return;
      value = std::move(answer);
    }
    changed.notify_all();
  }
  void Close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Answer> value;
  bool closed = false;  // the context ended or the caller left
};

}  // namespace

std::shared_ptr<nat::Service> SharedService() {
  static const std::shared_ptr<nat::Service> service = nat::NewService();
  return service;
}

std::string OpenPortOnService(nat::Service& service, const platform::Context& ctx, int port, platform::Error* error) {
  auto slot = std::make_shared<AnswerSlot>();
  // The subscriber is registered by AddMapping before it opens the mapping on the devices
  // the registry already knows, so no router's notice can come before it.
  service.AddMapping(nat::NewDefaultMapping(port), [slot](nat::Service& service, nat::ChangeKind kind,
                                                         const std::shared_ptr<nat::Mapping>& mapping) {
    if (kind != nat::ChangeKind::MappingOpened && kind != nat::ChangeKind::MappingRenewed &&
        kind != nat::ChangeKind::MappingFailed) {
      return;
    }
    // One pass over the routers may open the mapping on one and fail on another, and the two
    // notices race: whatever the notice, an address that is open wins.
    auto addresses = service.ExternalAddressesForMapping(mapping);
    if (!addresses.empty()) {
      slot->Offer({addresses.front(), false});
    } else if (kind == nat::ChangeKind::MappingFailed) {
      slot->Offer({{}, true});
    }
  });

  auto watch = ctx.OnDone([slot] { slot->Close(); });
  std::unique_lock lock(slot->mutex);
  slot->changed.wait(lock, [&] { return slot->value.has_value() || slot->closed || ctx.Done(); });
  std::optional<AnswerSlot::Answer> answer = slot->value;
  slot->closed = true;
  lock.unlock();
  ctx.RemoveOnDone(watch);

  if (!answer) {
    *error = platform::Error(ctx.Err().empty() ? platform::kContextCanceled : ctx.Err());
    return {};
  }
  if (answer->failed) {
    *error = platform::Error(
        platform::Sprintf("Unable to open port %d. NAT returned an error; likely port collision.", port));
    return {};
  }
  return answer->address;
}

std::string OpenNATPortWithContext(const platform::Context& ctx, int port, platform::Error* error) {
  return OpenPortOnService(*SharedService(), ctx, port, error);
}

std::string OpenNATPort(int port, platform::Error* error) {
  auto [ctx, cancel] = platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(10));
  std::string address = OpenNATPortWithContext(ctx, port, error);
  cancel();
  return address;
}

void CloseAllNATPorts() { SharedService()->RemoveAllMapping(); }

}  // namespace simple
