// The XML section of an E57 file, parsed into its element tree and written out again.
#include "e57/detail/xml_tree.h"
#include <e57/e57.h>
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const std::unique_ptr<e57::Node> root = e57::detail::parseXmlTree(fuzzing::textOf(data, size), "fuzz.e57");
        (void)e57::detail::formatXmlTree(*root);
    } catch (const e57::Error&) {
        // A section that is not an E57 element tree fails with the library's error.
    }
    return 0;
}
