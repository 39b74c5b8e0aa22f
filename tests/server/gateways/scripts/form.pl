#!/usr/bin/perl
# Answers a posted form through CGI.pm, as scripts written for any server do.
use strict;
use warnings;
use CGI;

my $query = CGI->new;
print $query->header(-type => 'text/plain', -charset => 'utf-8');
print "method=", $query->request_method(), "\n";
for my $name (sort $query->param) {
    print "$name=", scalar $query->param($name), "\n";
}
