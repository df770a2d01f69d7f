// Lossless QDI headers for the codec tests.
#pragma once

#include "common/kovaragl/qdi_image_info.h"

inline QDIImageInfo QDILosslessHeader(int32_t width, int32_t height, uint32_t degree, uint32_t format,
                                      uint32_t bits, int32_t architecture)
{
    QDIImageInfo info;
    info.version = qdiVersionLossless2;
    info.transformation = qdiTransformLossless;
    info.architecture = architecture;
    info.formatType = format;
    info.width = width;
    info.height = height;
    info.bitsPerPixel = bits;
    info.blockingDegree = degree;
    return info;
}
