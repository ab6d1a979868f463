// Stands in for the Foundation umbrella header in the syntax check of the
// macOS binding.
#import "../../apple_declarations.h"
