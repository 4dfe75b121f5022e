#include "receiver/hosted.hpp"

#include <cstdlib>
#include <string>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "receiver/management.hpp"
#include "receiver/receiver.hpp"

namespace tarnwick::receiver {

Application::Application() = default;
Application::~Application() = default;

Response Application::operator()(const Request& request) {
    std::shared_ptr<const Receiver> receiver;
    {
        const std::lock_guard lock(mutex_);
        if (!receiver_) {
            const char* directory = std::getenv("COLLECTOR_SERVER_DIR");
            if (directory == nullptr || *directory == '\0') {
                throw CheckError("未设置 COLLECTOR_SERVER_DIR");
            }
            receiver_ = make_receiver(path_from_text(directory));
        }
        receiver = receiver_;
    }
    return receiver->handle(request);
}

Response application(const Request& request) {
    // The hosting front calls a plain function, so the instance has to live with the process.
    static Application instance;
    return instance(request);
}

}  // namespace tarnwick::receiver
