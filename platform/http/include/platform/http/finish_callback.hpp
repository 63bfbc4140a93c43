#pragma once
// What a response writer calls at the end of a request: a move-only callable that the writer
// keeps inside itself when it is small, as the request log's is (a logger, its record and a
// time). Registering one for every request then takes no heap memory, where a copyable
// function object would allocate for any callable holding more than two pointers.
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace platform::http {

class Request;
class ResponseWriter;

class FinishCallback {
 public:
  FinishCallback() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FinishCallback>>>
  FinishCallback(F&& f) {  // implicit, as for a lambda handed to OnFinished
    using T = std::decay_t<F>;
    if constexpr (kFitsInside<T>) {
      ::new (static_cast<void*>(storage_)) T(std::forward<F>(f));
      ops_ = &kInsideOps<T>;
    } else {
      ::new (static_cast<void*>(storage_)) T*(new T(std::forward<F>(f)));
      ops_ = &kOutsideOps<T>;
    }
  }
  FinishCallback(FinishCallback&& other) noexcept { TakeFrom(other); }
  FinishCallback& operator=(FinishCallback&& other) noexcept {
    if (this != &other) {
      Reset();
      TakeFrom(other);
    }
    return *this;
  }
  FinishCallback(const FinishCallback&) = delete;
  FinishCallback& operator=(const FinishCallback&) = delete;
  ~FinishCallback() { Reset(); }

  void operator()(const Request& request, const ResponseWriter& response) {
    ops_->call(storage_, request, response);
  }
  explicit operator bool() const { return ops_ != nullptr; }

 private:
  static constexpr std::size_t kInside = 48;
  template <class T>
  static constexpr bool kFitsInside = sizeof(T) <= kInside && alignof(T) <= alignof(std::max_align_t) &&
                                      std::is_nothrow_move_constructible_v<T>;

  struct Ops {
    void (*call)(void* self, const Request&, const ResponseWriter&);
    void (*move)(void* to, void* from) noexcept;  // leaves `from` destroyed
    void (*destroy)(void* self) noexcept;
  };
  template <class T>
  static constexpr Ops kInsideOps = {
      [](void* self, const Request& r, const ResponseWriter& w) { (*static_cast<T*>(self))(r, w); },
      [](void* to, void* from) noexcept {
        ::new (to) T(std::move(*static_cast<T*>(from)));
        static_cast<T*>(from)->~T();
      },
      [](void* self) noexcept { static_cast<T*>(self)->~T(); },
  };
  template <class T>
  static constexpr Ops kOutsideOps = {
      [](void* self, const Request& r, const ResponseWriter& w) { (**static_cast<T**>(self))(r, w); },
      [](void* to, void* from) noexcept { ::new (to) T*(*static_cast<T**>(from)); },
      [](void* self) noexcept { delete *static_cast<T**>(self); },
  };

  void TakeFrom(FinishCallback& other) noexcept {
    ops_ = std::exchange(other.ops_, nullptr);
    if (ops_ != nullptr) ops_->move(storage_, other.storage_);
  }
  void Reset() noexcept {
    if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(storage_);
  }

  alignas(std::max_align_t) unsigned char storage_[kInside];
  const Ops* ops_ = nullptr;
};

}  // namespace platform::http
