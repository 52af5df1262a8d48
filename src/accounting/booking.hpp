#pragma once

#include <string>

#include "types/endpoint.hpp"
#include "types/route.hpp"

namespace tovarlen {

// What one exchange with a back end is counted under.
struct Booking {
    Endpoint endpoint = Endpoint::Chat;
    Route route = Route::Remote;
    std::string model;
    // A stream is counted when it is sent, its usage as it is found; a whole answer once it is read.
    bool stream = false;
};

}  // namespace tovarlen
