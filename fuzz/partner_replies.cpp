// The partner client's replies for each of its nine operations, in both
// binding flavours: the reply text is masked as the client logs it, read into
// body parts and each part into its message.
#include "FuzzInput.h"

#include <MovelynService.h>
#include <SoapLogMask.h>

namespace {

template <class Traits>
void readAs(const std::string& bytes, const movelyn::BindingFlavor& flavor) {
    auto read = [](xmlNodePtr n) -> std::shared_ptr<movelyn::SoapObject> {
        return movelyn::Serializable::deserializeNode<typename Traits::Response>(n);
    };
    auto response = movelyn::readReply(bytes, Traits::responseElement, read, flavor, Traits::limits);
    if (!response) fz::fail("no response object");
    if (response->error() && response->bodyParts()) fz::fail("a reply has both an error and body parts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1u << 20) return -1;
    fz::Input in(data, size);
    const std::uint8_t how = in.byte();
    const std::string bytes = in.rest();
    const movelyn::BindingFlavor& flavor = (how & 16) ? movelyn::kWSHttpFlavor : movelyn::kBasicHttpFlavor;
    (void)movelyn::maskXmlText(bytes);
    using namespace movelyn;
    switch (how % 9) {
        case 0: readAs<LoginTraits>(bytes, flavor); break;
        case 1: readAs<GetUserInfoTraits>(bytes, flavor); break;
        case 2: readAs<LogTraits>(bytes, flavor); break;
        case 3: readAs<IsAssociatedTraits>(bytes, flavor); break;
        case 4: readAs<AssociateTraits>(bytes, flavor); break;
        case 5: readAs<UploadDataTraits>(bytes, flavor); break;
        case 6: readAs<LogoutTraits>(bytes, flavor); break;
        case 7: readAs<GetServerTimeUTCTraits>(bytes, flavor); break;
        default: readAs<ImportUserDataTraits>(bytes, flavor); break;
    }
    return 0;
}
