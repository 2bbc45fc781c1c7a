// Preloaded into a pellam process by the set-up tests: makes one connection fail as memory
// running out would, and says so on standard error ("failing-setup: ...").
//   ULMAR_FAIL_SSL_NEW=n   the n-th SSL_new returns null
//   ULMAR_FAIL_ALLOC=a:k   the k-th operator new after the a-th accepted connection (and before
//                          the next one) throws std::bad_alloc
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

long envLong(const char* name, int field) {
  const char* v = std::getenv(name);
  if (!v) return 0;
  if (field == 1) {
    v = std::strchr(v, ':');
    if (!v) return 0;
    ++v;
  }
  return std::strtol(v, nullptr, 10);
}

void note(const char* what) {
  const char head[] = "failing-setup: ";
  (void)!::write(2, head, sizeof head - 1);
  (void)!::write(2, what, std::strlen(what));
  (void)!::write(2, "\n", 1);
}

std::atomic<long> accepted{0};
std::atomic<long> counted{0};

bool allocationFails() {
  static const long after = envLong("ULMAR_FAIL_ALLOC", 0);
  static const long at = envLong("ULMAR_FAIL_ALLOC", 1);
  if (after <= 0 || accepted.load() != after) return false;
  if (counted.fetch_add(1) + 1 != at) return false;
  note("operator new");
  return true;
}

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" SSL* SSL_new(SSL_CTX* ctx) {
  static const auto next = real<SSL* (*)(SSL_CTX*)>("SSL_new");
  static const long failAt = envLong("ULMAR_FAIL_SSL_NEW", 0);
  static std::atomic<long> calls{0};
  if (calls.fetch_add(1) + 1 == failAt) {
    note("SSL_new");
    return nullptr;
  }
  return next(ctx);
}

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  static const auto next = real<int (*)(int, sockaddr*, socklen_t*)>("accept");
  const int r = next(fd, addr, len);
  if (r >= 0) accepted.fetch_add(1);
  return r;
}

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  static const auto next = real<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
  const int r = next(fd, addr, len, flags);
  if (r >= 0) accepted.fetch_add(1);
  return r;
}

void* operator new(std::size_t n) {
  if (allocationFails()) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
