#pragma once
// The long-wink progress shown by the ring: 0 empty, 1 full. Every assignment is published, even of the
// value already there, so each timer tick redraws the ring.
#include "QuorvelApp/platform/Observable.h"

namespace quorvel {

class WinkProgressModel {
public:
    ObjectWillChange objectWillChange;
    Published<double> progress{objectWillChange, 0.0};
};

} // namespace quorvel
