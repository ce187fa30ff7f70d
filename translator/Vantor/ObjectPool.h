// A thread-safe store of reusable objects: Allocate takes one returned earlier or makes a new
// one, Release keeps an object for later up to a retention limit and drops the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Vantor
{

template <typename Object>
class ObjectPool
{
  public:
    using Factory = std::function<std::unique_ptr<Object>()>;

    // A negative retentionLimit keeps every released object.
    ObjectPool(Factory factory, int32_t retentionLimit)
        : factory_(std::move(factory)), retentionLimit_(retentionLimit)
    {
    }

    // The object released last, or a new one from the factory when none is kept.
    std::unique_ptr<Object> Allocate()
    {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<Object> object = std::move(idle_.back());
                idle_.pop_back();
                return object;
            }
        }
        return factory_();
    }

    void Release(std::unique_ptr<Object> object)
    {
        std::lock_guard lock(mutex_);
        if (retentionLimit_ < 0 || idle_.size() < static_cast<size_t>(retentionLimit_))
            idle_.push_back(std::move(object));
    }

  private:
    Factory factory_;
    int32_t retentionLimit_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Object>> idle_;
};

} // namespace Vantor
