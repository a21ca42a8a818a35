// A simulated scanner model's device library. What a program reads of it here
// is its "DEVICECONFIG" resource, the model's devicelist document, which the
// build puts into the library's resource area; the library names its model.
extern "C" __attribute__((visibility("default"))) const char *VellumDeviceModel()
{
    return VELLUM_DEVICE_MODEL;
}
