// Declarations of the few AppKit, Foundation and CoreGraphics classes,
// methods, functions and constants the macOS binding and its tests
// (tests/macos/*.mm and *.h) call, written from Apple's API reference
// (developer.apple.com/documentation) so both can be checked on a machine
// without the macOS SDK. Only what they use is here; each method has the
// parameter, result and nullability types its reference page gives. Types
// are those of a 64-bit Mac.
#pragma once

#include <stdint.h>

#pragma clang assume_nonnull begin

// Basic types.
typedef long NSInteger;
typedef unsigned long NSUInteger;
#if defined(__arm64__) || defined(__aarch64__)
typedef bool BOOL;
#else
typedef signed char BOOL;
#endif
#define YES __objc_yes  // as in @YES
#define NO __objc_no
#define nil nullptr
typedef double NSTimeInterval;
// As NS_ENUM declares an enumeration of a fixed underlying type.
#define NS_ENUM_STANDIN(type, name) \
  enum name : type name;            \
  enum name : type
typedef unsigned short unichar;

typedef struct _NSRange {
  NSUInteger location;
  NSUInteger length;
} NSRange;

static inline NSRange NSMakeRange(NSUInteger location, NSUInteger length) {
  NSRange range = {location, length};
  return range;
}

// NSObject: the root class, allocation and the introspection used.
__attribute__((objc_root_class))
@interface NSObject
+ (instancetype)alloc;
- (instancetype)init;
+ (Class)class;
- (BOOL)isKindOfClass:(Class)aClass;
@end

@protocol NSCopying
@end

// Fast enumeration, for for-in loops over arrays.
typedef struct {
  unsigned long state;
  id __unsafe_unretained _Nullable *_Nullable itemsPtr;
  unsigned long *_Nullable mutationsPtr;
  unsigned long extra[5];
} NSFastEnumerationState;

@protocol NSFastEnumeration
- (NSUInteger)
    countByEnumeratingWithState:(NSFastEnumerationState *)state
                        objects:
                            (id __unsafe_unretained _Nullable[_Nonnull])buffer
                          count:(NSUInteger)len;
@end

// NSString (copyable, as dictionary keys must be).
@interface NSString : NSObject <NSCopying>
@property(readonly) NSUInteger length;
- (void)getCharacters:(unichar *)buffer range:(NSRange)range;
- (instancetype)initWithCharacters:(const unichar *)characters
                            length:(NSUInteger)length;
// The tests' own conversions, independent of the binding's.
+ (nullable instancetype)stringWithUTF8String:
    (const char *)nullTerminatedCString;
@property(nullable, readonly) const char *UTF8String
    __attribute__((objc_returns_inner_pointer));
@end

// NSData.
@interface NSData : NSObject
@property(readonly) const void *bytes;
@property(readonly) NSUInteger length;
+ (instancetype)dataWithBytes:(nullable const void *)bytes
                       length:(NSUInteger)length;
@end

// NSNumber (numberWithBool: is what @YES builds with).
@interface NSNumber : NSObject
+ (NSNumber *)numberWithBool:(BOOL)value;
+ (NSNumber *)numberWithLongLong:(long long)value;
@property(readonly) BOOL boolValue;
@end

// NSArray and NSMutableArray (arrayWithObjects:count: is what @[...] builds
// with).
@interface NSArray<__covariant ObjectType> : NSObject <NSFastEnumeration>
@property(readonly) NSUInteger count;
@property(nullable, readonly) ObjectType firstObject;
+ (instancetype)arrayWithObjects:(const ObjectType _Nonnull[_Nonnull])objects
                           count:(NSUInteger)cnt;
@end

@interface NSMutableArray<ObjectType> : NSArray <ObjectType>
+ (instancetype)arrayWithCapacity:(NSUInteger)numItems;
- (void)addObject:(ObjectType)anObject;
@end

// NSDictionary and NSMutableDictionary (dictionaryWithObjects:forKeys:count:
// is what @{...} builds with).
@interface NSDictionary<__covariant KeyType, __covariant ObjectType>
    : NSObject <NSFastEnumeration>
+ (instancetype)
    dictionaryWithObjects:(const ObjectType _Nonnull[_Nonnull])objects
                  forKeys:(const KeyType<NSCopying> _Nonnull[_Nonnull])keys
                    count:(NSUInteger)cnt;
- (nullable ObjectType)objectForKey:(KeyType)aKey;
@end

@interface NSMutableDictionary<KeyType, ObjectType>
    : NSDictionary <KeyType, ObjectType>
+ (instancetype)dictionaryWithCapacity:(NSUInteger)numItems;
- (void)setObject:(ObjectType)anObject forKey:(KeyType<NSCopying>)aKey;
@end

// NSError: only passed around, never inspected.
@interface NSError : NSObject
@end

// NSDate and NSRunLoop (the tests' pasteboard writer runs its run loop).
@interface NSDate : NSObject
+ (instancetype)dateWithTimeIntervalSinceNow:(NSTimeInterval)secs;
@end

typedef NSString *NSRunLoopMode;
extern const NSRunLoopMode NSDefaultRunLoopMode;

@interface NSRunLoop : NSObject
@property(class, readonly, strong) NSRunLoop *currentRunLoop;
- (BOOL)runMode:(NSRunLoopMode)mode beforeDate:(NSDate *)limitDate;
@end

// NSThread; detachNewThreadWithBlock: is available from macOS 10.12.
@interface NSThread : NSObject
+ (void)sleepForTimeInterval:(NSTimeInterval)ti;
+ (void)detachNewThreadWithBlock:(void (^)(void))block;
@end

// NSFileHandle; writeData:error: is available from macOS 10.15.
@interface NSFileHandle : NSObject
@property(class, readonly, strong) NSFileHandle *fileHandleWithStandardOutput;
- (BOOL)writeData:(NSData *)data error:(NSError *_Nullable *_Nullable)error;
@end

// NSJSONSerialization.
typedef NSUInteger NSJSONWritingOptions;

@interface NSJSONSerialization : NSObject
+ (BOOL)isValidJSONObject:(id)obj;
+ (nullable NSData *)dataWithJSONObject:(id)obj
                                options:(NSJSONWritingOptions)opt
                                  error:(NSError *_Nullable *_Nullable)error;
@end

// NSURL and its resource keys.
typedef NSString *NSURLResourceKey;
extern const NSURLResourceKey NSURLIsDirectoryKey;

@interface NSURL : NSObject
+ (nullable instancetype)URLWithString:(NSString *)URLString;
+ (NSURL *)fileURLWithPath:(NSString *)path isDirectory:(BOOL)isDir;
- (nullable NSURL *)fileReferenceURL;
@property(nullable, readonly, copy) NSString *absoluteString;
- (nullable NSDictionary<NSURLResourceKey, id> *)
    resourceValuesForKeys:(NSArray<NSURLResourceKey> *)keys
                    error:(NSError *_Nullable *_Nullable)error;
@end

// AppKit: NSEvent.
@interface NSEvent : NSObject
@property(class, readonly) NSUInteger pressedMouseButtons;
@end

// AppKit: NSPasteboard and the names and options used with it.
typedef NSString *NSPasteboardName;
typedef NSString *NSPasteboardType;
typedef NSString *NSPasteboardReadingOptionKey;
extern const NSPasteboardName NSPasteboardNameDrag;
extern const NSPasteboardReadingOptionKey NSPasteboardURLReadingFileURLsOnlyKey;
// From macOS 10.13: "public.file-url".
extern const NSPasteboardType NSPasteboardTypeFileURL;

// What the tests write to the drag pasteboard: objects that adopt
// NSPasteboardWriting (NSString, NSURL and NSPasteboardItem do).
@protocol NSPasteboardWriting
@end

@interface NSString (NSPasteboardSupport) <NSPasteboardWriting>
@end

@interface NSURL (NSPasteboardSupport) <NSPasteboardWriting>
@end

@class NSPasteboard;
@class NSPasteboardItem;

// What provides an item's data lazily, when a reader asks for it.
@protocol NSPasteboardItemDataProvider
- (void)pasteboard:(nullable NSPasteboard *)pasteboard
                  item:(NSPasteboardItem *)item
    provideDataForType:(NSPasteboardType)type;
@optional
- (void)pasteboardFinishedWithDataProvider:(NSPasteboard *)pasteboard;
@end

@interface NSPasteboardItem : NSObject <NSPasteboardWriting>
- (BOOL)setString:(NSString *)string forType:(NSPasteboardType)type;
- (BOOL)setDataProvider:(id<NSPasteboardItemDataProvider>)dataProvider
               forTypes:(NSArray<NSPasteboardType> *)types;
@end

@interface NSPasteboard : NSObject
+ (NSPasteboard *)pasteboardWithName:(NSPasteboardName)name;
@property(readonly) NSInteger changeCount;
- (NSInteger)clearContents;
- (BOOL)writeObjects:(NSArray<id<NSPasteboardWriting>> *)objects;
@property(nullable, readonly, copy) NSArray<NSPasteboardType> *types;
- (nullable NSArray *)
    readObjectsForClasses:(NSArray<Class> *)classArray
                  options:(nullable NSDictionary<NSPasteboardReadingOptionKey,
                                                 id> *)options;
@end

// CoreGraphics: the left button's state and event counts the binding reads,
// and the synthesized mouse events of the tests. Types of a 64-bit Mac.
typedef double CGFloat;
typedef struct CGPoint {
  CGFloat x;
  CGFloat y;
} CGPoint;
typedef const void *CFTypeRef;
typedef struct __CGEvent *CGEventRef;
typedef struct __CGEventSource *CGEventSourceRef;
typedef enum : uint32_t {
  kCGEventLeftMouseDown = 1,
  kCGEventLeftMouseUp = 2,
  kCGEventMouseMoved = 5,
  kCGEventLeftMouseDragged = 6,
} CGEventType;
typedef enum : uint32_t {
  kCGMouseButtonLeft = 0,
} CGMouseButton;
typedef enum : uint32_t {
  kCGHIDEventTap = 0,
} CGEventTapLocation;
typedef enum : int32_t {
  kCGEventSourceStateCombinedSessionState = 0,
  kCGEventSourceStateHIDSystemState = 1,
} CGEventSourceStateID;
// The fields of a mouse event the tests set as a mouse's events carry them
// (CGEventField: the event number that a press, its drags and its release
// share, the click state, the motion since the last mouse event).
typedef enum : uint32_t {
  kCGMouseEventNumber = 0,
  kCGMouseEventClickState = 1,
  kCGMouseEventDeltaX = 4,
  kCGMouseEventDeltaY = 5,
} CGEventField;

extern "C" {
void CFRelease(CFTypeRef cf);
CGEventSourceRef _Nullable CGEventSourceCreate(CGEventSourceStateID stateID);
bool CGEventSourceButtonState(CGEventSourceStateID stateID,
                              CGMouseButton button);
// The number of events of eventType that stateID's state has seen.
uint32_t CGEventSourceCounterForEventType(CGEventSourceStateID stateID,
                                          CGEventType eventType);
CGEventRef _Nullable CGEventCreate(CGEventSourceRef _Nullable source);
CGPoint CGEventGetLocation(CGEventRef _Nullable event);
CGEventRef _Nullable CGEventCreateMouseEvent(CGEventSourceRef _Nullable source,
                                             CGEventType mouseType,
                                             CGPoint mouseCursorPosition,
                                             CGMouseButton mouseButton);
void CGEventPost(CGEventTapLocation tap, CGEventRef _Nullable event);
int64_t CGEventGetIntegerValueField(CGEventRef _Nullable event,
                                    CGEventField field);
void CGEventSetIntegerValueField(CGEventRef _Nullable event, CGEventField field,
                                 int64_t value);
void CGEventSetDoubleValueField(CGEventRef _Nullable event, CGEventField field,
                                double value);
// From macOS 10.15: whether this process may post events.
bool CGPreflightPostEventAccess(void);
}

// ApplicationServices (HIServices): whether this process is a trusted
// accessibility client, the permission System Settings shows as
// Accessibility.
typedef unsigned char Boolean;
extern "C" Boolean AXIsProcessTrusted(void);

// AppKit: the test drag source app (an application, a window, a view that
// begins a dragging session, a file promise) and the pasteboard's privacy
// setting. Geometry as on a 64-bit Mac, where NSRect is CGRect.
typedef struct CGSize {
  CGFloat width;
  CGFloat height;
} CGSize;
typedef struct CGRect {
  CGPoint origin;
  CGSize size;
} CGRect;
typedef CGPoint NSPoint;
typedef CGSize NSSize;
typedef CGRect NSRect;

static inline NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat w, CGFloat h) {
  NSRect rect = {{x, y}, {w, h}};
  return rect;
}

static inline NSSize NSMakeSize(CGFloat w, CGFloat h) {
  NSSize size = {w, h};
  return size;
}

@interface NSTimer : NSObject
+ (NSTimer *)scheduledTimerWithTimeInterval:(NSTimeInterval)interval
                                    repeats:(BOOL)repeats
                                      block:(void (^)(NSTimer *timer))block;
@end

@interface NSImage : NSObject
- (instancetype)initWithSize:(NSSize)size;
@end

@interface NSResponder : NSObject
- (void)mouseDown:(NSEvent *)event;
- (void)mouseDragged:(NSEvent *)event;
@end

typedef NS_ENUM_STANDIN(NSUInteger, NSDragOperation){
    NSDragOperationNone = 0,
    NSDragOperationCopy = 1,
};
typedef NS_ENUM_STANDIN(NSInteger, NSDraggingContext){
    NSDraggingContextOutsideApplication = 0,
    NSDraggingContextWithinApplication = 1,
};

@interface NSDraggingItem : NSObject
- (instancetype)initWithPasteboardWriter:
    (id<NSPasteboardWriting>)pasteboardWriter;
- (void)setDraggingFrame:(NSRect)frame contents:(nullable id)contents;
@end

@interface NSDraggingSession : NSObject
@property(readonly) NSPasteboard *draggingPasteboard;
@end

@protocol NSDraggingSource
- (NSDragOperation)draggingSession:(NSDraggingSession *)session
    sourceOperationMaskForDraggingContext:(NSDraggingContext)context;
@optional
- (void)draggingSession:(NSDraggingSession *)session
           endedAtPoint:(NSPoint)screenPoint
              operation:(NSDragOperation)operation;
@end

@class NSWindow;

@interface NSView : NSResponder
- (instancetype)initWithFrame:(NSRect)frameRect;
@property(readonly) NSRect bounds;
@property(nullable, readonly) NSWindow *window;
- (NSRect)convertRect:(NSRect)rect toView:(nullable NSView *)view;
- (BOOL)acceptsFirstMouse:(nullable NSEvent *)event;
- (NSDraggingSession *)
    beginDraggingSessionWithItems:(NSArray<NSDraggingItem *> *)items
                            event:(NSEvent *)event
                           source:(id<NSDraggingSource>)source;
@end

typedef NS_ENUM_STANDIN(NSUInteger, NSWindowStyleMask){
    NSWindowStyleMaskTitled = 1 << 0,
};
typedef NS_ENUM_STANDIN(NSUInteger, NSBackingStoreType){
    NSBackingStoreBuffered = 2,
};
typedef NSInteger NSWindowLevel;
static const NSWindowLevel NSFloatingWindowLevel = 3;

@interface NSWindow : NSResponder
- (instancetype)initWithContentRect:(NSRect)contentRect
                          styleMask:(NSWindowStyleMask)style
                            backing:(NSBackingStoreType)backingStoreType
                              defer:(BOOL)flag;
@property(nullable, strong) __kindof NSView *contentView;
@property NSWindowLevel level;
- (void)makeKeyAndOrderFront:(nullable id)sender;
- (NSRect)convertRectToScreen:(NSRect)rect;
@end

@interface NSScreen : NSObject
@property(class, readonly, copy) NSArray<NSScreen *> *screens;
@property(readonly) NSRect frame;
@end

typedef NS_ENUM_STANDIN(NSInteger, NSApplicationActivationPolicy){
    NSApplicationActivationPolicyRegular = 0,
};

@interface NSApplication : NSResponder
@property(class, readonly, strong) NSApplication *sharedApplication;
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
- (void)activateIgnoringOtherApps:(BOOL)flag;
- (void)run;
@end

@class NSFilePromiseProvider;

@protocol NSFilePromiseProviderDelegate
- (NSString *)filePromiseProvider:(NSFilePromiseProvider *)filePromiseProvider
                  fileNameForType:(NSString *)fileType;
- (void)filePromiseProvider:(NSFilePromiseProvider *)filePromiseProvider
          writePromiseToURL:(NSURL *)url
          completionHandler:
              (void (^)(NSError *_Nullable errorOrNil))completionHandler;
@end

@interface NSFilePromiseProvider : NSObject <NSPasteboardWriting>
- (instancetype)initWithFileType:(NSString *)fileType
                        delegate:(id<NSFilePromiseProviderDelegate>)delegate;
@end

// From macOS 15.4: whether reading the pasteboard may ask the user.
typedef NS_ENUM_STANDIN(NSInteger, NSPasteboardAccessBehavior){
    NSPasteboardAccessBehaviorDefault = 0,
    NSPasteboardAccessBehaviorAsk = 1,
    NSPasteboardAccessBehaviorAlwaysAllow = 2,
    NSPasteboardAccessBehaviorAlwaysDeny = 3,
};

@interface NSPasteboard (AccessBehavior)
@property(readonly) NSPasteboardAccessBehavior accessBehavior
    __attribute__((availability(macos, introduced=15.4)));
@end

#pragma clang assume_nonnull end
