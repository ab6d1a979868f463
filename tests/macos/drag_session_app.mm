// A drag source app for the end-to-end tests, in a process of its own: an
// NSApplication with one window and one view, which begins an
// NSDraggingSession, as a user's drag source does, when the primary button
// is pressed on the view and the mouse is dragged. AppKit then writes the
// drag pasteboard in the middle of its own drag loop.
//   drag_session_app files PATH... -- TEXT   file URLs of the paths (folders
//                                           end with /) and a string
//   drag_session_app promise NAME            one file promise of a folder
// It says on standard output, one JSON object a line:
//   {"ready":true,"x":X,"y":Y}    the view's centre, in the global display
//                                  coordinates that CGEvent takes
//   {"began":true}                its dragging session has begun
//   {"ended":true}                the session has ended
//   {"written":true}              a promise's delegate was asked to write
// The process exits at the end of its standard input.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

void say(const nlohmann::json& message) {
  const std::string line = message.dump() + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t count = write(1, line.data() + done, line.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) _exit(1);
    done += static_cast<std::size_t>(count);
  }
}

NSString* nsString(const std::string& text) {
  NSString* string = [NSString stringWithUTF8String:text.c_str()];
  return string ? string : [NSString stringWithUTF8String:"?"];
}

}  // namespace

// Names and writes nothing but says that it was asked: the drags of the
// tests end on no destination, so a promise is never fulfilled.
@interface PromiseDelegate : NSObject <NSFilePromiseProviderDelegate>
@property(copy) NSString* name;
@end

@implementation PromiseDelegate
- (NSString*)filePromiseProvider:(NSFilePromiseProvider*)filePromiseProvider
                 fileNameForType:(NSString*)fileType {
  (void)filePromiseProvider;
  (void)fileType;
  return self.name;
}

- (void)filePromiseProvider:(NSFilePromiseProvider*)filePromiseProvider
          writePromiseToURL:(NSURL*)url
          completionHandler:(void (^)(NSError* _Nullable))completionHandler {
  (void)filePromiseProvider;
  (void)url;
  say({{"written", true}});
  completionHandler(nil);
}
@end

// Begins one dragging session, of the writers it holds, on the first
// mouse-dragged event after a press on it.
@interface DragSourceView : NSView <NSDraggingSource>
@property(strong) NSArray<id<NSPasteboardWriting>>* writers;
@end

@implementation DragSourceView {
  BOOL _began;
}

// The window need not be key first: the posted press is the drag's.
- (BOOL)acceptsFirstMouse:(NSEvent*)event {
  (void)event;
  return YES;
}

- (void)mouseDown:(NSEvent*)event {
  (void)event;
}

- (void)mouseDragged:(NSEvent*)event {
  if (_began) return;
  _began = YES;
  NSMutableArray<NSDraggingItem*>* items =
      [NSMutableArray arrayWithCapacity:self.writers.count];
  CGFloat offset = 0;
  for (id<NSPasteboardWriting> writer in self.writers) {
    NSDraggingItem* item =
        [[NSDraggingItem alloc] initWithPasteboardWriter:writer];
    [item setDraggingFrame:NSMakeRect(offset, offset, 32, 32)
                  contents:[[NSImage alloc] initWithSize:NSMakeSize(32, 32)]];
    [items addObject:item];
    offset += 4;
  }
  [self beginDraggingSessionWithItems:items event:event source:self];
  say({{"began", true}});
}

- (NSDragOperation)draggingSession:(NSDraggingSession*)session
    sourceOperationMaskForDraggingContext:(NSDraggingContext)context {
  (void)session;
  (void)context;
  return NSDragOperationCopy;
}

- (void)draggingSession:(NSDraggingSession*)session
           endedAtPoint:(NSPoint)screenPoint
              operation:(NSDragOperation)operation {
  (void)session;
  (void)screenPoint;
  (void)operation;
  say({{"ended", true}});
}
@end

int main(int argc, char** argv) {
  @autoreleasepool {
    const std::vector<std::string> words(argv + 1, argv + argc);
    NSMutableArray<id<NSPasteboardWriting>>* writers =
        [NSMutableArray arrayWithCapacity:words.size()];
    PromiseDelegate* delegate = [[PromiseDelegate alloc] init];
    if (words.size() == 2 && words[0] == "promise") {
      delegate.name = nsString(words[1]);
      [writers addObject:[[NSFilePromiseProvider alloc]
                             initWithFileType:nsString("public.folder")
                                     delegate:delegate]];
    } else if (!words.empty() && words[0] == "files") {
      bool text = false;
      for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "--") {
          text = true;
        } else if (text) {
          [writers addObject:nsString(words[i])];
        } else {
          const bool folder = words[i].back() == '/';
          [writers addObject:[NSURL fileURLWithPath:nsString(words[i])
                                        isDirectory:folder]];
        }
      }
    } else {
      say({{"error", "usage: drag_session_app files PATH... -- TEXT | "
                     "promise NAME"}});
      return 2;
    }

    NSApplication* app = NSApplication.sharedApplication;
    [app setActivationPolicy:NSApplicationActivationPolicyRegular];
    const NSRect frame = NSMakeRect(200, 200, 320, 240);
    NSWindow* window =
        [[NSWindow alloc] initWithContentRect:frame
                                    styleMask:NSWindowStyleMaskTitled
                                      backing:NSBackingStoreBuffered
                                        defer:NO];
    DragSourceView* view = [[DragSourceView alloc]
        initWithFrame:NSMakeRect(0, 0, frame.size.width, frame.size.height)];
    view.writers = writers;
    window.contentView = view;
    window.level = NSFloatingWindowLevel;
    [window makeKeyAndOrderFront:nil];
    [app activateIgnoringOtherApps:YES];

    // Ends the process at the end of the input, whatever the run loop does.
    [NSThread detachNewThreadWithBlock:^{
      char buffer[256];
      for (;;) {
        const ssize_t count = read(0, buffer, sizeof buffer);
        if (count == 0 || (count < 0 && errno != EINTR)) _exit(0);
      }
    }];
    // Once the run loop runs, the window is on screen: its view's centre
    // in CGEvent's coordinates, whose origin is the top left of the main
    // display (Cocoa's is the bottom left).
    [NSTimer
        scheduledTimerWithTimeInterval:0.5
                               repeats:NO
                                 block:^(NSTimer* timer) {
                                   (void)timer;
                                   const NSRect onScreen =
                                       [window convertRectToScreen:
                                                   [view convertRect:view.bounds
                                                              toView:nil]];
                                   const CGFloat height =
                                       NSScreen.screens.firstObject.frame.size
                                           .height;
                                   say({{"ready", true},
                                        {"x", onScreen.origin.x +
                                                  onScreen.size.width / 2},
                                        {"y",
                                         height - (onScreen.origin.y +
                                                   onScreen.size.height / 2)}});
                                 }];
    [app run];
  }
  return 0;
}
