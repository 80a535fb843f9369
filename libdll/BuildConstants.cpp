// placeholder translation unit until the runtime's sources land
namespace qvdll_placeholder {}
