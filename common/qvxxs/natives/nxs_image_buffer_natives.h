// The image-buffer natives: the pixel kernels of the graphics library run on
// image-buffer descriptors that VM code fills in itself.
//
// A descriptor is 56 bytes of VM memory: the ten words of an image
// information, then the VM addresses of the palette and of row 0.  The
// pixels must translate for (height - 1) x |line pitch| + a whole last row,
// a palette format's palette for 256 entries; a buffer with pixels to
// process whose pixels or palette do not translate is refused with 3 (no
// pixel memory) before the kernel is called.
#pragma once

#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_processor.h"

#define NXS_IMAGE_BUFFER_NATIVE(name)                                                                                  \
    NSL_API const wchar_t *nxs_nakedcall_KovaraGL_##name(NXSKovara2Processor::Context *pContext, void *pArguments);
NXS_IMAGE_BUFFER_NATIVE(kglAdditionalBlendImageBuffer)
NXS_IMAGE_BUFFER_NATIVE(kglApplyToneImageFilter)
NXS_IMAGE_BUFFER_NATIVE(kglBlendBackImageBuffer)
NXS_IMAGE_BUFFER_NATIVE(kglBlendImageBuffer)
NXS_IMAGE_BUFFER_NATIVE(kglBlendWithAlphaChannel)
NXS_IMAGE_BUFFER_NATIVE(kglConvertImageBuffer)
NXS_IMAGE_BUFFER_NATIVE(kglCopyImageBuffer)
NXS_IMAGE_BUFFER_NATIVE(kglEnlargeHalfImageBuffer)
NXS_IMAGE_BUFFER_NATIVE(kglFillImageBuffer)
NXS_IMAGE_BUFFER_NATIVE(kglGaussianBlur)
NXS_IMAGE_BUFFER_NATIVE(kglMakeGrayImageFromRGB)
NXS_IMAGE_BUFFER_NATIVE(kglMultiplierBlendImageBuffer)
NXS_IMAGE_BUFFER_NATIVE(kglMultiplyImageRGBAlpha)
NXS_IMAGE_BUFFER_NATIVE(kglOrthogonalRotateImageBuffer)
NXS_IMAGE_BUFFER_NATIVE(kglPutImageChannelTo)
#undef NXS_IMAGE_BUFFER_NATIVE
