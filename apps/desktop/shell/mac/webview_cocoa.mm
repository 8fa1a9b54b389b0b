// The macOS backend of webview.hpp: Cocoa and WKWebView (macOS 11 or later).
// Built with ARC; the window and everything it needs live in run_webview's
// scope until the UI loop ends.
#import <Cocoa/Cocoa.h>
#import <UserNotifications/UserNotifications.h>
#import <WebKit/WebKit.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/assets.hpp"
#include "bridge/bridge_message.hpp"
#include "stop_signals.hpp"
#include "webview.hpp"

namespace {

constexpr std::string_view scheme = "lumaport";

NSString* ns_text(std::string_view text) {
  return [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
}

std::string utf8(NSString* text) {
  const char* bytes = text != nil ? [text UTF8String] : nullptr;
  return bytes != nullptr ? std::string(bytes) : std::string();
}

// What the page's promise settles with: {ok, value}, the value decoded from
// the command's JSON reply into Foundation objects, which WebKit hands to
// the page as plain data.
id reply_object(bool ok, const std::string& json) {
  NSData* data = [NSData dataWithBytes:json.data() length:json.size()];
  id value = [NSJSONSerialization JSONObjectWithData:data options:NSJSONReadingAllowFragments error:nullptr];
  return @{@"ok" : [NSNumber numberWithBool:ok], @"value" : value != nil ? value : [NSNull null]};
}

}  // namespace

// Serves lumaport://app/<path> from the embedded assets.
@interface LumaportAssets : NSObject <WKURLSchemeHandler>
@end

@implementation LumaportAssets

- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
  NSURL* url = [[task request] URL];
  const shell::Asset* asset = shell::find_asset(utf8([url path]));
  if (asset == nullptr) {
    [task didFailWithError:[NSError errorWithDomain:NSURLErrorDomain code:NSURLErrorFileDoesNotExist userInfo:nil]];
    return;
  }
  const std::string body = shell::inflate(*asset);
  NSString* encoding = asset->mime.starts_with("text/") ? @"utf-8" : nil;
  NSURLResponse* response = [[NSURLResponse alloc] initWithURL:url
                                                      MIMEType:ns_text(asset->mime)
                                         expectedContentLength:static_cast<NSInteger>(body.size())
                                              textEncodingName:encoding];
  [task didReceiveResponse:response];
  [task didReceiveData:[NSData dataWithBytes:body.data() length:body.size()]];
  [task didFinish];
}

- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
  // Every asset is answered at once; nothing is left to stop.
}

@end

// The command bridge: each message is answered through the reply handler
// WebKit gives with it, exactly once, on the main thread.
// Its state is declared with the class, not in the @implementation, so that
// the compile check on GNUstep's fragile runtime reads it too.
@interface LumaportBridge : NSObject <WKScriptMessageHandlerWithReply> {
  shell::CallHandler _onCall;
  std::shared_ptr<std::atomic<bool>> _open;
  __unsafe_unretained NSWindow* _window;  // the window outlives the UI loop
  shell::WindowDesktop* _desktop;         // so does the desktop
}
- (instancetype)initWithHandler:(shell::CallHandler)handler;
- (void)setWindow:(NSWindow*)window;
- (void)setDesktop:(shell::WindowDesktop*)desktop;
- (void)close;
@end

@implementation LumaportBridge

- (instancetype)initWithHandler:(shell::CallHandler)handler {
  self = [super init];
  if (self != nil) {
    _onCall = std::move(handler);
    _open = std::make_shared<std::atomic<bool>>(true);
  }
  return self;
}

- (void)setWindow:(NSWindow*)window {
  _window = window;
}

- (void)setDesktop:(shell::WindowDesktop*)desktop {
  _desktop = desktop;
}

// Replies that arrive after the window closed are dropped.
- (void)close {
  _open->store(false);
}

- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id _Nullable reply, NSString* _Nullable errorMessage))replyHandler {
  id body = [message body];
  const std::string text = [body isKindOfClass:[NSString class]] ? utf8((NSString*)body) : std::string();
  const shell::BridgeMessage read = shell::parse_bridge_message(text);
  if (std::holds_alternative<shell::BridgeDrag>(read)) {
    // The press that started it is the event being handled, or was just now.
    NSEvent* event = [NSApp currentEvent];
    if (event != nil && ([event type] == NSEventTypeLeftMouseDown || [event type] == NSEventTypeLeftMouseDragged)) {
      [_window performWindowDragWithEvent:event];
    }
    replyHandler(nil, nil);
    return;
  }
  const auto* call = std::get_if<shell::BridgeCall>(&read);
  if (call == nullptr) {
    const bool answerable = std::get<shell::BridgeInvalid>(read).id.has_value();
    replyHandler(answerable ? reply_object(false, "\"неверный вызов команды\"") : nil, nil);
    return;
  }
  void (^reply)(id, NSString*) = [replyHandler copy];
  std::shared_ptr<std::atomic<bool>> open = _open;
  if (_desktop == nullptr) {
    replyHandler(reply_object(false, "\"окно ещё не готово\""), nil);
    return;
  }
  _onCall(*_desktop, call->name, call->args, [reply, open](bool ok, std::string json) {
    [[NSOperationQueue mainQueue] addOperationWithBlock:^{
      reply(open->load() ? reply_object(ok, json) : nil, nil);
    }];
  });
}

@end

// The window's and the application's delegate: closing ends the UI loop,
// only our own pages load, and no page opens another window.
@interface LumaportDelegate : NSObject <NSApplicationDelegate, NSWindowDelegate, WKNavigationDelegate, WKUIDelegate> {
  __unsafe_unretained NSWindow* _window;  // the window outlives the UI loop
  shell::Arriving _arriving;
}
- (void)setWindow:(NSWindow*)window;
- (void)setArriving:(shell::Arriving)arriving;
@end

@implementation LumaportDelegate

- (void)setWindow:(NSWindow*)window {
  _window = window;
}

- (void)setArriving:(shell::Arriving)arriving {
  _arriving = std::move(arriving);
}

// The close button while files arrive: asked first. (A stop signal and ⌘Q
// close the window directly, which does not ask.)
- (BOOL)windowShouldClose:(NSWindow*)sender {
  const shell::ArrivingNow now = _arriving ? _arriving() : shell::ArrivingNow{};
  if (now.count == 0) return YES;
  NSAlert* alert = [[NSAlert alloc] init];
  [alert setMessageText:ns_text(shell::close_question(now))];
  [alert addButtonWithTitle:@"Продолжить приём"];
  [alert addButtonWithTitle:@"Прервать"];
  return [alert runModal] == NSAlertSecondButtonReturn;
}

- (void)windowWillClose:(NSNotification*)notification {
  [NSApp stop:nil];
  // stop: is noticed after the next event; post one so the loop ends now.
  NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                     location:NSMakePoint(0, 0)
                                modifierFlags:0
                                    timestamp:0
                                 windowNumber:0
                                      context:nil
                                      subtype:0
                                        data1:0
                                        data2:0];
  [NSApp postEvent:wake atStart:YES];
}

// ⌘Q closes the window like its button, so the caller shuts down in order;
// the process is never ended from inside the UI loop.
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  [_window close];
  return NSTerminateCancel;
}

// The Dock icon clicked, or the app opened again from the Finder:
// LaunchServices hands the launch to us, and the window comes forward.
- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)visible {
  [_window makeKeyAndOrderFront:nil];
  return NO;
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  const std::string uri = utf8([[[action request] URL] absoluteString]);
  decisionHandler(shell::is_app_uri(uri) ? WKNavigationActionPolicyAllow : WKNavigationActionPolicyCancel);
}

- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)action
                    windowFeatures:(WKWindowFeatures*)features {
  return nil;
}

@end

namespace shell {

namespace {

// Notifications through the Notification Center, and the window's focus
// from AppKit.
class CocoaDesktop final : public WindowDesktop {
 public:
  explicit CocoaDesktop(NSWindow* window) : window_(window) {
    // Only an application bundle may post; macOS asks the user once.
    if (bundled()) {
      [[UNUserNotificationCenter currentNotificationCenter]
          requestAuthorizationWithOptions:UNAuthorizationOptionAlert
                        completionHandler:^(BOOL granted, NSError* error){
                        }];
    }
  }

  bool window_active() override { return [NSApp isActive] && [window_ isKeyWindow]; }

  void notify(const std::string& title, const std::string& body) override {
    if (!bundled()) return;
    UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
    [content setTitle:ns_text(title)];
    [content setBody:ns_text(body)];
    UNNotificationRequest* request = [UNNotificationRequest requestWithIdentifier:[[NSUUID UUID] UUIDString]
                                                                          content:content
                                                                          trigger:nil];
    [[UNUserNotificationCenter currentNotificationCenter] addNotificationRequest:request withCompletionHandler:nil];
  }

  void copy_text(const std::string& text) override {
    NSPasteboard* board = [NSPasteboard generalPasteboard];
    [board declareTypes:@[ NSPasteboardTypeString ] owner:nil];
    [board setString:ns_text(text) forType:NSPasteboardTypeString];
  }

  void choose_folder(const std::filesystem::path& start, FolderChosen done) override {
    if (choosing_) {
      done(std::nullopt);
      return;
    }
    choosing_ = true;
    NSOpenPanel* panel = [NSOpenPanel openPanel];
    [panel setCanChooseDirectories:YES];
    [panel setCanChooseFiles:NO];
    [panel setAllowsMultipleSelection:NO];
    [panel setCanCreateDirectories:YES];
    [panel setPrompt:@"Выбрать"];
    [panel setMessage:@"Куда сохранять файлы"];
    [panel setDirectoryURL:[NSURL fileURLWithPath:ns_text(start.string()) isDirectory:YES]];
    auto pending = std::make_shared<FolderChosen>(std::move(done));
    bool* choosing = &choosing_;
    [panel beginSheetModalForWindow:window_
                  completionHandler:^(NSModalResponse result) {
                    std::optional<std::filesystem::path> chosen;
                    NSURL* url = [[panel URLs] firstObject];
                    if (result == NSModalResponseOK && url != nil) chosen = std::filesystem::path([[url path] UTF8String]);
                    *choosing = false;
                    (*pending)(std::move(chosen));
                  }];
  }

 private:
  static bool bundled() { return [[NSBundle mainBundle] bundleIdentifier] != nil; }

  NSWindow* window_;
  bool choosing_ = false;
};

// The application menu (hide, quit) and the Edit menu, whose standard
// actions give the page copy, paste and undo with the usual keys.
NSMenu* make_main_menu() {
  NSMenu* bar = [[NSMenu alloc] initWithTitle:@""];

  NSMenu* app = [[NSMenu alloc] initWithTitle:@"Lumaport"];
  [app addItemWithTitle:@"Скрыть Lumaport" action:@selector(hide:) keyEquivalent:@"h"];
  [app addItem:[NSMenuItem separatorItem]];
  [app addItemWithTitle:@"Завершить Lumaport" action:@selector(terminate:) keyEquivalent:@"q"];
  NSMenuItem* app_item = [[NSMenuItem alloc] initWithTitle:@"Lumaport" action:nullptr keyEquivalent:@""];
  [app_item setSubmenu:app];
  [bar addItem:app_item];

  NSMenu* edit = [[NSMenu alloc] initWithTitle:@"Правка"];
  [edit addItemWithTitle:@"Отменить" action:@selector(undo:) keyEquivalent:@"z"];
  [edit addItemWithTitle:@"Повторить" action:@selector(redo:) keyEquivalent:@"Z"];
  [edit addItem:[NSMenuItem separatorItem]];
  [edit addItemWithTitle:@"Вырезать" action:@selector(cut:) keyEquivalent:@"x"];
  [edit addItemWithTitle:@"Скопировать" action:@selector(copy:) keyEquivalent:@"c"];
  [edit addItemWithTitle:@"Вставить" action:@selector(paste:) keyEquivalent:@"v"];
  [edit addItemWithTitle:@"Выбрать все" action:@selector(selectAll:) keyEquivalent:@"a"];
  NSMenuItem* edit_item = [[NSMenuItem alloc] initWithTitle:@"Правка" action:nullptr keyEquivalent:@""];
  [edit_item setSubmenu:edit];
  [bar addItem:edit_item];
  return bar;
}

// The bridge script posts through the message handler and settles the
// page's promise with what the handler replies.
std::string bridge_post() {
  return "window.webkit.messageHandlers.lumaport.postMessage(message).then((reply) => {"
         " if (reply) window.lumaport.__settle(JSON.parse(message).id, reply.ok, reply.value); })";
}

}  // namespace

bool display_available() { return true; }

namespace {

// LaunchServices keeps one Lumaport.app running, but the program started
// straight from its bundle (as `make run` does) is not asked: it looks for
// a running instance by bundle id and brings that one forward instead.
bool activate_running_instance() {
  NSString* bundle_id = [[NSBundle mainBundle] bundleIdentifier];
  if (bundle_id == nil) bundle_id = ns_text(application_id);
  const pid_t self = [[NSProcessInfo processInfo] processIdentifier];
  for (NSRunningApplication* running in [NSRunningApplication runningApplicationsWithBundleIdentifier:bundle_id]) {
    if ([running processIdentifier] == self) continue;
    [running activateWithOptions:NSApplicationActivateAllWindows];
    return true;
  }
  return false;
}

}  // namespace

WindowEnd run_webview(const WindowSettings& settings, CallHandler on_call, Tick on_tick, Arriving arriving) {
  @autoreleasepool {
    if (find_asset(settings.page) == nullptr) return {WindowEnd::How::failed, "нет страницы " + settings.page};
    if (activate_running_instance()) return {WindowEnd::How::handed_over, {}};
    if (settings.owned) settings.owned();
    NSApplication* app = [NSApplication sharedApplication];
    [app setActivationPolicy:NSApplicationActivationPolicyRegular];
    [app setMainMenu:make_main_menu()];
    LumaportDelegate* delegate = [[LumaportDelegate alloc] init];
    [app setDelegate:delegate];

    const NSWindowStyleMask style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                    NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable |
                                    NSWindowStyleMaskFullSizeContentView;
    NSWindow* window = [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, settings.width, settings.height)
                                                   styleMask:style
                                                     backing:NSBackingStoreBuffered
                                                       defer:NO];
    [window setReleasedWhenClosed:NO];
    [window setTitle:ns_text(settings.title)];
    // The title row goes; the window buttons float over the page's top-left
    // corner, which reaches under the transparent bar.
    [window setTitleVisibility:NSWindowTitleHidden];
    [window setTitlebarAppearsTransparent:YES];
    [window setContentMinSize:NSMakeSize(settings.min_width, settings.min_height)];
    // The page's own dark, shown before it paints.
    [window setBackgroundColor:[NSColor colorWithSRGBRed:0.027 green:0.031 blue:0.051 alpha:1.0]];
    [window setDelegate:delegate];
    [delegate setWindow:window];
    [delegate setArriving:std::move(arriving)];

    LumaportBridge* bridge = [[LumaportBridge alloc] initWithHandler:std::move(on_call)];
    [bridge setWindow:window];
    WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
    [configuration setURLSchemeHandler:[[LumaportAssets alloc] init] forURLScheme:ns_text(scheme)];
    WKUserContentController* content = [configuration userContentController];
    WKUserScript* script = [[WKUserScript alloc] initWithSource:ns_text(bridge_script(bridge_post()))
                                                  injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                               forMainFrameOnly:YES];
    [content addUserScript:script];
    [content addScriptMessageHandlerWithReply:bridge contentWorld:[WKContentWorld pageWorld] name:@"lumaport"];

    WKWebView* view = [[WKWebView alloc] initWithFrame:[[window contentView] bounds] configuration:configuration];
    [view setAutoresizingMask:NSViewWidthSizable | NSViewHeightSizable];
    [view setNavigationDelegate:delegate];
    [view setUIDelegate:delegate];
    [window setContentView:view];
    [window center];

    // Ctrl-C in the terminal and a polite kill close the window like its
    // button does, so the application shuts down in order.
    StopSignals stop;
    StopSignals* signals = &stop;  // a block copies what it captures; this one is not copyable
    NSTimer* watch = [NSTimer scheduledTimerWithTimeInterval:0.25
                                                     repeats:YES
                                                       block:^(NSTimer* timer) {
                                                         if (signals->wait_for(std::chrono::milliseconds(0))) {
                                                           [timer invalidate];
                                                           [window close];
                                                         }
                                                       }];

    CocoaDesktop desktop(window);
    CocoaDesktop* desktop_ref = &desktop;
    [bridge setDesktop:&desktop];
    NSTimer* ticker = nil;
    if (on_tick) {
      ticker = [NSTimer scheduledTimerWithTimeInterval:0.5
                                               repeats:YES
                                                 block:^(NSTimer* timer) {
                                                   on_tick(*desktop_ref);
                                                 }];
    }

    const std::string uri = std::string(scheme) + "://app/" + settings.page;
    [view loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:ns_text(uri)]]];
    [window makeKeyAndOrderFront:nil];
    [app activateIgnoringOtherApps:YES];
    [app run];

    [watch invalidate];
    [ticker invalidate];
    [bridge close];
    [content removeAllScriptMessageHandlers];
  }
  return {};
}

}  // namespace shell
