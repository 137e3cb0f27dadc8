#include "threads.h"

#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kSanitizerStackScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kSanitizerStackScale = 4;
#else
constexpr size_t kSanitizerStackScale = 1;
#endif
#else
constexpr size_t kSanitizerStackScale = 1;
#endif

void* RunBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

size_t EffectiveStackSize(size_t stack_bytes) {
  size_t size = stack_bytes * kSanitizerStackScale;
  const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
  return size < minimum ? minimum : size;
}

PlatformThread::~PlatformThread() { Join(); }

bool PlatformThread::Start(size_t stack_bytes, std::function<void()> body) {
  if (started_ || !body) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, EffectiveStackSize(stack_bytes));
  auto* heap_body = new std::function<void()>(std::move(body));
  int rc = pthread_create(&handle_, &attr, RunBody, heap_body);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap_body;
    return false;
  }
  started_ = true;
  return true;
}

void PlatformThread::Join() {
  if (!started_) return;
  pthread_join(handle_, nullptr);
  started_ = false;
}

bool RaiseCurrentThreadPriority() { return SetThreadAboveNormal(CurrentSystemThreadId(), true); }

bool SetThreadAboveNormal(int32_t tid, bool above_normal) {
  // The nice value of one thread; -5 stands for the "above normal" step.
  constexpr int kAboveNormalNice = -5;
  return tid > 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), above_normal ? kAboveNormalNice : 0) == 0;
}

int32_t CurrentSystemThreadId() { return static_cast<int32_t>(gettid()); }
