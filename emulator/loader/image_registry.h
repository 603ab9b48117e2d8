// The process-wide registry of mapped images: fixed slots of atomics, so that a fault handler can
// find the image an address lies in without taking a lock. Private to the loader.
#pragma once

namespace zema {

class PeImage;

// False when every slot is taken.
bool RegisterImage(const PeImage* image);
void UnregisterImage(const PeImage* image);

}  // namespace zema
