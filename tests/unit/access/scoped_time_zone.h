#pragma once
#include <cstdlib>
#include <ctime>
#include <string>

namespace marrowfen {

// Sets TZ for the life of the object, for this process and the children it starts.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone) {
        if (const char* tz = getenv("TZ")) {
            had_ = true;
            saved_ = tz;
        }
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool had_ = false;
    std::string saved_;
};

}  // namespace marrowfen
