// Anchor translation unit of the async layer; the building blocks are header templates.
#include "async/expected.hpp"
