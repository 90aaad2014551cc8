#pragma once
// The program's main queue on Qt's event loop. Make it on the GUI thread after QApplication exists.
#include "QuorvelApp/platform/MainQueue.h"

#include <memory>

class QObject;

namespace quorvel {

class QtMainQueue : public MainQueueBackend {
public:
    QtMainQueue();
    ~QtMainQueue() override;
    void async(std::function<void()> work) override;
    void asyncAfter(double seconds, std::function<void()> work) override;
    double now() const override;
    bool isMainThread() const override;
    std::unique_ptr<RepeatingTimer> scheduleRepeating(double interval, std::function<void()> tick) override;

private:
    std::unique_ptr<QObject> receiver_;
};

} // namespace quorvel
