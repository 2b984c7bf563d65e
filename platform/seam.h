#pragma once

#include <atomic>

namespace platform {

// A host service that tests can replace. Production code reaches the service
// through Get(); a test puts a double in place with ScopedOverride. The active
// pointer is atomic because the kit's callback thread and the receive thread
// reach some services (sleep) while the window's thread owns the rest.
template <class Service>
class Seam {
 public:
  explicit constexpr Seam(Service& real) noexcept : real_(&real), active_(&real) {}
  Seam(const Seam&) = delete;
  Seam& operator=(const Seam&) = delete;

  Service& Get() const noexcept { return *active_.load(std::memory_order_acquire); }

  // Puts `replacement` in place (nullptr restores the real service) and returns
  // the service that was active before.
  Service* Install(Service* replacement) noexcept {
    return active_.exchange(replacement != nullptr ? replacement : real_,
                            std::memory_order_acq_rel);
  }

 private:
  Service* const real_;
  std::atomic<Service*> active_;
};

// Installs a replacement for the lifetime of the scope.
template <class Service>
class ScopedOverride {
 public:
  ScopedOverride(Seam<Service>& seam, Service& replacement)
      : seam_(seam), previous_(seam.Install(&replacement)) {}
  ~ScopedOverride() { seam_.Install(previous_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  Seam<Service>& seam_;
  Service* previous_;
};

}  // namespace platform
