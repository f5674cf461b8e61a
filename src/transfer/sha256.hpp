#pragma once
// A running SHA-256 that can be copied: a download that resumes after a
// broken connection carries on from the state the bytes already written
// left, so no byte of the draft is read back.

#include <cstddef>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace quarn {

class Sha256 {
  public:
    /// A fresh digest; `ok()` is false when the library could not make one.
    Sha256();
    ~Sha256();
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    bool ok() const noexcept { return ctx_ != nullptr; }
    void update(const char* data, std::size_t size) noexcept;
    /// Lower-case hex of everything given; the state is spent after it.
    std::string finish_hex();

  private:
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const noexcept;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

}  // namespace quarn
