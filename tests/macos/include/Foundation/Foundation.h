// Stands in for the Foundation umbrella header in the syntax check of the
// macOS binding and its tests.
#import "../../apple_declarations.h"
