// The codes the previous generation's decode and encode contexts can run.
#pragma once

enum QordaCodeRoutine
{
    qordaRoutineNone,
    qordaRoutineGamma,
    qordaRoutineHuffman,
    qordaRoutineArithmetic,
    qordaRoutineQordaN,
    qordaRoutineBshf
};
