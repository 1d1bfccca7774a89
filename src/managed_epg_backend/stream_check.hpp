#pragma once
// Work handed to a second thread piece by piece: the producer (a download, the merge) passes bytes
// on, a consumer on its own thread parses them, and the producer never waits unless the consumer
// falls behind by more than a few pieces. Also the failure texts of the XMLTV checks.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/xml_check.hpp"

namespace halvorn::managed_epg_backend {

// Small writes are gathered into pieces of this size before they cross to the consumer.
inline constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

class PieceQueueThread {
  public:
    // `consume` runs on the thread for every piece in order; once it returns false (or throws) the
    // rest is dropped.
    explicit PieceQueueThread(std::function<bool(std::string_view piece)> consume);
    // Drops what is queued and joins the thread.
    ~PieceQueueThread();
    PieceQueueThread(const PieceQueueThread&) = delete;
    PieceQueueThread& operator=(const PieceQueueThread&) = delete;

    void feed(std::string_view bytes);
    // Hands over the rest and waits for the consumer; rethrows what it threw.
    void finish();

  private:
    void hand_over(std::string piece);
    void run();

    std::function<bool(std::string_view)> consume_;
    std::string gathering_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    bool ended_ = false;
    bool stopped_ = false;  // the consumer is done: later pieces are dropped
    std::exception_ptr failure_;
    std::thread thread_;
};

std::string invalid_xml_message(std::string_view file_name, const util::XmlProblem& problem);
std::string not_xmltv_message(std::string_view file_name);

}  // namespace halvorn::managed_epg_backend
