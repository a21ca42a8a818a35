// The GPU variant's check: this engine has no GPU path, so it answers 0 and
// the host takes the plain library.
extern "C" __attribute__((visibility("default"))) int GpuSupportedEntry()
{
    return 0;
}
