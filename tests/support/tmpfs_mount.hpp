#pragma once
// A small tmpfs mounted for the length of a test (root only), so that a test
// can fill a file system without touching the machine's own.

#include <cstdlib>
#include <string>

namespace quarn::test {

class TmpfsMount {
  public:
    TmpfsMount(std::string at, const std::string& size)
        : at_(std::move(at)),
          mounted_(
              std::system(("mount -t tmpfs -o size=" + size + " qp-spool " + at_ + " 2>/dev/null")
                              .c_str()) == 0) {}
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    // The service may still run there: detach (Linux) or force (FreeBSD).
    ~TmpfsMount() {
        if (!mounted_) return;
#ifdef __linux__
        static_cast<void>(std::system(("umount -l " + at_).c_str()));
#else
        static_cast<void>(std::system(("umount -f " + at_).c_str()));
#endif
    }

    bool mounted() const noexcept { return mounted_; }

  private:
    std::string at_;
    bool mounted_;
};

}  // namespace quarn::test
