// Hands the cosine-table builder to the library start-up, which builds the
// tables at every first qvxInitializeLibrary.
#include "base/qvx_library.h"
#include "codec/kernels/qdi_transform.h"

namespace {

struct TransformStartup
{
    TransformStartup() { qvxSetTransformTableBuilder(&BuildDctTables); }
} g_transformStartup;

} // namespace
