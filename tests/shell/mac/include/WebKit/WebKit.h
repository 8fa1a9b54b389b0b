// Declarations for checking mac/webview_cocoa.mm on Linux against GNUstep:
// the WebKit classes and protocols the backend uses, and the few AppKit
// members newer than GNUstep. Written from Apple's public documentation
// (WebKit, macOS 11; AppKit); for the compile check only, never shipped.
#pragma once

#import <AppKit/AppKit.h>

// Pointers declared between here and NS_ASSUME_NONNULL_END are nonnull unless marked nullable, so
// the backend's nullability annotations are checked against these declarations.
NS_ASSUME_NONNULL_BEGIN

// --- AppKit members GNUstep lacks -------------------------------------------

typedef NS_ENUM(NSInteger, NSWindowTitleVisibility) {
  // Explicit values 0 and 1; for a compile check only the names and the NSInteger type matter.
  NSWindowTitleVisible = 0,
  NSWindowTitleHidden = 1,
};

// Categories add the declarations to GNUstep's existing classes with no definitions, so code using
// these selectors compiles; nothing here can be linked or called.
@interface NSWindow (LumaportCheckNewerAppKit)
- (void)setTitleVisibility:(NSWindowTitleVisibility)visibility;
- (void)setTitlebarAppearsTransparent:(BOOL)transparent;
- (void)performWindowDragWithEvent:(NSEvent*)event;
@end

@interface NSApplication (LumaportCheckNewerAppKit)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
@end

@interface NSTimer (LumaportCheckNewerFoundation)
+ (NSTimer*)scheduledTimerWithTimeInterval:(NSTimeInterval)interval
                                   repeats:(BOOL)repeats
                                     block:(void (^)(NSTimer* timer))block;
@end

static const NSEventType NSEventTypeLeftMouseDown = NSLeftMouseDown;
// The newer enumerator names are mapped onto GNUstep's older ones as constants of the same
// NSEventType type, so code written with the newer names compiles.
static const NSEventType NSEventTypeLeftMouseDragged = NSLeftMouseDragged;
static const NSEventType NSEventTypeApplicationDefined = NSApplicationDefined;

// --- WebKit -------------------------------------------------------------------

@class WKWebView;
// Only ever passed by pointer in these declarations, so a forward declaration is enough.
@class WKNavigation;
@class WKWindowFeatures;

// Implicit numbering gives Cancel 0 and Allow 1; a navigation delegate passes one of these to the
// decision handler.
typedef NS_ENUM(NSInteger, WKNavigationActionPolicy) {
  WKNavigationActionPolicyCancel,
  WKNavigationActionPolicyAllow,
};

// At document start a script runs before the page's own scripts; at document end, after the
// document has been parsed.
typedef NS_ENUM(NSInteger, WKUserScriptInjectionTime) {
  WKUserScriptInjectionTimeAtDocumentStart,
  WKUserScriptInjectionTimeAtDocumentEnd,
};

// What a custom-scheme handler uses to answer one load: the request to serve, then a response,
// body data and finish, or a failure instead.
@protocol WKURLSchemeTask <NSObject>
- (NSURLRequest*)request;
- (void)didReceiveResponse:(NSURLResponse*)response;
- (void)didReceiveData:(NSData*)data;
- (void)didFinish;
- (void)didFailWithError:(NSError*)error;
@end

@protocol WKURLSchemeHandler <NSObject>
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)urlSchemeTask;
- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)urlSchemeTask;
@end

@interface WKContentWorld : NSObject
+ (WKContentWorld*)pageWorld;
@end

@interface WKScriptMessage : NSObject
- (id)body;
- (NSString*)name;
@end

@class WKUserContentController;

// Script messages handled here carry a reply block, so the page receives either a reply value or
// an error message.
@protocol WKScriptMessageHandlerWithReply <NSObject>
- (void)userContentController:(WKUserContentController*)userContentController
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id _Nullable reply, NSString* _Nullable errorMessage))replyHandler;
@end

@interface WKUserScript : NSObject <NSCopying>
- (instancetype)initWithSource:(NSString*)source
                 injectionTime:(WKUserScriptInjectionTime)injectionTime
              forMainFrameOnly:(BOOL)forMainFrameOnly;
@end

@interface WKUserContentController : NSObject
- (void)addUserScript:(WKUserScript*)userScript;
- (void)addScriptMessageHandlerWithReply:(id<WKScriptMessageHandlerWithReply>)scriptMessageHandlerWithReply
                            contentWorld:(WKContentWorld*)world
                                    name:(NSString*)name;
- (void)removeAllScriptMessageHandlers;
@end

@interface WKWebViewConfiguration : NSObject <NSCopying>
- (WKUserContentController*)userContentController;
- (void)setURLSchemeHandler:(nullable id<WKURLSchemeHandler>)urlSchemeHandler forURLScheme:(NSString*)urlScheme;
@end

@interface WKNavigationAction : NSObject
- (NSURLRequest*)request;
@end

@protocol WKNavigationDelegate <NSObject>
@optional
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler;
@end

@protocol WKUIDelegate <NSObject>
@optional
- (nullable WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)navigationAction
                    windowFeatures:(WKWindowFeatures*)windowFeatures;
@end

@interface WKWebView : NSView
- (instancetype)initWithFrame:(NSRect)frame configuration:(WKWebViewConfiguration*)configuration;
- (void)setNavigationDelegate:(nullable id<WKNavigationDelegate>)navigationDelegate;
- (void)setUIDelegate:(nullable id<WKUIDelegate>)UIDelegate;
- (nullable WKNavigation*)loadRequest:(NSURLRequest*)request;
@end

NS_ASSUME_NONNULL_END
