/*
 * Hands the cosine-table builder and the archive codec to the lower layers, triggered by the
 * constructor of a static object.
 */
#include "codec/qorda_hooks.h"

#include "base/qvx_library.h"
#include "codec/kernels/qdi_transform.h"
#include "codec/kgl_archive_codec_hook.h"
#include "win32/kovara/ksys_environment.h"

namespace {

// Start-up builds the cosine tables at every first qvxInitializeLibrary.
const QVXCodecHook s_hookCodec = {&BuildDctTables};

struct CodecRegistration
{
    CodecRegistration() { qordaInstallHooks(); }
} s_registration;

} // namespace

NSL_API void qordaInstallHooks()
{
    // The record has static storage, so its address stays valid after this call.
    qvxSetCodecHook(&s_hookCodec);
    KSystem::SetArchiveCodecHook(Qorda::ArchiveCodecHook());
}
