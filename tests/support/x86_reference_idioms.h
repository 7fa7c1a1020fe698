// The x86 lowering idioms written out in f32, one operation per IR record and in the same order (built
// without floating-point contraction), so that lowered code can be compared with them bit for bit.
#pragma once

namespace talvex::testing {

// sse41: the generator's instruction-set level 1 (floor by ROUNDPS), else the conversion form.
float referenceFloorX86(float x, bool sse41);
float referenceLogX86(float x);
float referenceExpX86(float x, bool sse41);
float referenceExp2X86(float x, bool sse41);
float referencePowX86(float a, float b, bool sse41);
float referenceAtan2X86(float a, float b);

}  // namespace talvex::testing
