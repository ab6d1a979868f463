// Stands in for the CoreGraphics umbrella header in the syntax check of the
// macOS binding and its tests.
#import "../../apple_declarations.h"
