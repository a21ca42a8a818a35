// GPU checks of the kinds an installation may hold.
#include <stdexcept>

#if defined(TESTGPU_yes)
extern "C" __attribute__((visibility("default"))) int GpuSupportedEntry()
{
    return 1;
}
#elif defined(TESTGPU_throws)
extern "C" __attribute__((visibility("default"))) int GpuSupportedEntry()
{
    throw std::runtime_error("no GPU driver");
}
#else
extern "C" __attribute__((visibility("default"))) int GpuProbe()
{
    return 1;
}
#endif
