#pragma once

namespace marrowfen {

// What a handler answers about its own record. Only the loop acts on it:
// no handler destroys its record, and none returns a number that means
// "destroy me". A handler that is done with another record (its partner)
// marks that one for closing (enterClosing).
enum class After {
    Keep,              // the record lives on
    CloseAfterOutput,  // closes at the next pass, what it queued sent first
    DestroyNow,        // the loop destroys it before it serves another record
};

}  // namespace marrowfen
