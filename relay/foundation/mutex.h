// Mutex: a plain mutual-exclusion lock (not recursive), and Mutex::Autolock, which holds
// it for one scope and releases it on every way out. Any thread may use them.
#pragma once

#include <mutex>

namespace mirado {

class CondVar;

class Mutex {
  public:
    Mutex() = default;
    ~Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() { mMutex.lock(); }
    void unlock() { mMutex.unlock(); }

    class Autolock {
      public:
        explicit Autolock(Mutex& mutex) : mLock(mutex) { mLock.lock(); }
        ~Autolock() { mLock.unlock(); }
        Autolock(const Autolock&) = delete;
        Autolock& operator=(const Autolock&) = delete;

      private:
        Mutex& mLock;
    };

  private:
    friend class CondVar;
    std::mutex mMutex;
};

}  // namespace mirado
